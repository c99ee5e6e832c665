// Serves an image file as a disk that holds writes in memory until a flush, so that a test can cut
// the power and look at what survived. ForgetfulDisk answers FUSE requests for the single file
// /disk on a thread of its own, LoopDevice makes a block device of a file, and Mounted mounts a
// file system from a device. Writes gather in pending_; a flush moves them to the image, while a
// cut keeps a random share and refuses later writes and flushes. lock_ guards this state between
// the FUSE thread and the test. Take things down in reverse order, since the disk's destructor
// waits until nothing holds the served file.
#define FUSE_USE_VERSION 31
#include "tests/support/forgetful_disk.h"

#include <fcntl.h>
#include <fuse.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavro::test {

namespace fs = std::filesystem;

namespace {

// Reads errno as it stands, so call it straight after the call that failed.
std::string os_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Works only inside a FUSE callback, where the context carries the pointer given to fuse_new.
ForgetfulDisk& disk() { return *static_cast<ForgetfulDisk*>(fuse_get_context()->private_data); }

bool is_disk(const char* path) { return std::strcmp(path, "/disk") == 0; }

void* on_init(fuse_conn_info* conn, fuse_config* config) {
  // Every read and write reaches the disk: no page cache of the served file
  // stands between the loop device and what the disk holds.
  config->direct_io = 1;
  // Writes of at most 64 KiB each, so that a cut after some number of
  // writes can fall within a large file.
  conn->max_write = 64 << 10;
  config->kernel_cache = 0;
  // What init returns becomes the private_data of later callbacks, so the pointer has to be handed
  // on for disk() to work.
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_disk(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(disk().size());
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  // An offset of 0 tells FUSE that the whole listing comes in one call, which is why the offset
  // argument can be ignored.
  for (const char* name : {".", "..", "disk"}) fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
  if (!is_disk(path)) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

int on_read(const char* path, char* out, size_t size, off_t offset, fuse_file_info*) {
  if (!is_disk(path)) return -ENOENT;
  // FUSE takes a count of bytes or a negative errno, and the disk's own methods answer in that
  // form.
  return disk().read(out, size, offset);
}

int on_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
  if (!is_disk(path)) return -ENOENT;
  return disk().write(data, size, offset);
}

// What the loop device sends for a flush of its cache.
int on_fsync(const char* path, int, fuse_file_info*) {
  if (!is_disk(path)) return -ENOENT;
  return disk().flush();
}

// A close is not a flush of a disk's cache.
int on_flush(const char*, fuse_file_info*) { return 0; }

// The disk has a fixed size: truncating to the present size does nothing and succeeds, another
// size is refused.
int on_truncate(const char* path, off_t size, fuse_file_info*) {
  if (!is_disk(path)) return -ENOENT;
  return static_cast<std::uint64_t>(size) == disk().size() ? 0 : -EPERM;
}

}  // namespace

// Gives null and sets `why` on failure. The destructor then cleans up the half-built disk, so
// fuse_ may be set only while there is a mounted file system with a running thread to end.
std::unique_ptr<ForgetfulDisk> ForgetfulDisk::serve(const fs::path& image, const fs::path& mount_point,
                                                    std::string& why) {
  std::unique_ptr<ForgetfulDisk> d(new ForgetfulDisk);
  d->mount_point_ = mount_point;
  d->image_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (d->image_ < 0) {
    why = os_text("opening " + image.string());
    return nullptr;
  }
  struct stat st;
  // block_at and the commits work on whole blocks, so a partial block at the end of the image
  // could not be served.
  if (::fstat(d->image_, &st) != 0 || st.st_size % kBlock != 0) {
    why = "the image's size is not a whole number of blocks";
    return nullptr;
  }
  d->size_ = static_cast<std::uint64_t>(st.st_size);

  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.init = on_init;
    o.getattr = on_getattr;
    o.readdir = on_readdir;
    o.open = on_open;
    o.read = on_read;
    o.write = on_write;
    o.fsync = on_fsync;
    o.flush = on_flush;
    o.truncate = on_truncate;
    return o;
  }();
  std::vector<std::string> words{"tavro-test-disk", "-o", "fsname=tavro-forgetful-disk"};
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must neither grow nor go away while
  // args is in use.
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  d->fuse_ = fuse_new(&args, &ops, sizeof ops, d.get());
  fuse_opt_free_args(&args);
  if (!d->fuse_) {
    why = "fuse_new failed";
    return nullptr;
  }
  if (fuse_mount(d->fuse_, mount_point.c_str()) != 0) {
    why = "mounting the FUSE file system at " + mount_point.string() + " failed";
    fuse_destroy(d->fuse_);
    // Cleared so that the destructor does not join a thread that was never started or destroy the
    // handle twice.
    d->fuse_ = nullptr;
    return nullptr;
  }
  d->loop_ = std::thread([f = d->fuse_] { fuse_loop(f); });
  return d;
}

ForgetfulDisk::~ForgetfulDisk() {
  if (fuse_) {
    {
      std::lock_guard g(lock_);
      // Without a cut this is an orderly end: writes that were never flushed still reach the
      // image. After a cut the image stays as the cut left it.
      if (!cut_) commit_locked();
    }
    // Once nothing holds the served file, the lazy unmount ends the FUSE
    // connection, and with it the thread's loop.
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    // The thread uses the FUSE handle and the image until its loop ends, so both are released
    // after the join.
    loop_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
  }
  if (image_ >= 0) ::close(image_);
}

// Gives the newest content of one block: the pending copy if there is one, else the image's. The
// caller holds lock_ and `out` has room for kBlock bytes. What the image does not deliver is
// filled with zeros.
void ForgetfulDisk::block_at(std::uint64_t index, char* out) {
  if (auto at = pending_.find(index); at != pending_.end()) {
    std::memcpy(out, at->second.data(), kBlock);
    return;
  }
  const off_t from = static_cast<off_t>(index * kBlock);
  std::size_t got = 0;
  while (got < kBlock) {
    ssize_t n = ::pread(image_, out + got, kBlock - got, from + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::memset(out + got, 0, kBlock - got);
}

int ForgetfulDisk::read(char* out, std::size_t size, off_t offset) {
  std::lock_guard g(lock_);
  const auto start = static_cast<std::uint64_t>(offset);
  if (start >= size_) return 0;
  // A read across the end is shortened to what is left.
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - start));
  char block[kBlock];
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = start + done;
    const std::size_t within = at % kBlock;
    // Goes block by block, as neighbours may come from different places. If kBlock were 512, 100
    // bytes at offset 1000 would be 24 from block 1 and then 76 from block 2.
    const std::size_t take = std::min(kBlock - within, size - done);
    block_at(at / kBlock, block);
    std::memcpy(out + done, block + within, take);
    done += take;
  }
  return static_cast<int>(size);
}

// Takes a write into pending_ without touching the image. The refusals come first, so a refused
// write changes no block and does not count in writes_.
int ForgetfulDisk::write(const char* data, std::size_t size, off_t offset) {
  std::lock_guard g(lock_);
  const auto start = static_cast<std::uint64_t>(offset);
  if (start + size > size_) return -ENOSPC;
  if (cut_) return -EIO;  // the power is gone
  if (!failing_.empty()) {
    // Starts at the first block boundary within the data: with blocks of 512, a write at 1000 is
    // looked at from byte 24, one at 1024 from byte 0. A marker elsewhere in a block, or not
    // wholly inside this write, goes unnoticed.
    for (std::size_t at = (kBlock - start % kBlock) % kBlock; at + failing_.size() <= size; at += kBlock) {
      if (std::memcmp(data + at, failing_.data(), failing_.size()) == 0) {
        ++failed_writes_;
        return -EIO;
      }
    }
  }
  // Counted before the blocks are stored, so last_write_ gets this write's own number, starting at
  // 1.
  ++writes_;
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = start + done;
    const std::uint64_t index = at / kBlock;
    const std::size_t within = at % kBlock;
    const std::size_t take = std::min(kBlock - within, size - done);
    auto at_block = pending_.find(index);
    if (at_block == pending_.end()) {
      // A block written in part keeps the rest of its bytes.
      std::string bytes(kBlock, '\0');
      if (take != kBlock) block_at(index, bytes.data());
      at_block = pending_.emplace(index, std::move(bytes)).first;
    }
    // Replaces as many bytes as it puts in, so the string keeps its length of kBlock.
    at_block->second.replace(within, take, data + done, take);
    last_write_[index] = writes_;
    done += take;
  }
  // Comes after the blocks are stored: the write that reaches the limit is itself subject to the
  // cut, yet still reports success, as a disk's cache would.
  maybe_cut_locked();
  return static_cast<int>(size);
}

int ForgetfulDisk::flush() {
  std::lock_guard g(lock_);
  if (cut_) return -EIO;
  ++flushes_;
  commit_locked();
  return 0;
}

// The caller holds lock_.
void ForgetfulDisk::commit_locked() {
  for (const auto& [index, bytes] : pending_)
    if (::pwrite(image_, bytes.data(), kBlock, static_cast<off_t>(index * kBlock)) != static_cast<ssize_t>(kBlock))
      std::abort();  // the image itself failed: nothing this test could judge
  pending_.clear();
}

// `writes` is the total since the disk began, not a number from now on: with 12 writes done,
// cut_after(10, ...) cuts at once. The seed makes the choice of surviving blocks repeatable for
// the same pending blocks.
void ForgetfulDisk::cut_after(std::uint64_t writes, double keep, std::uint32_t seed) {
  std::lock_guard g(lock_);
  cut_at_ = writes;
  keep_ = keep;
  rng_.seed(seed);
  maybe_cut_locked();
}

void ForgetfulDisk::maybe_cut_locked() {
  if (!cut_at_ || cut_ || writes_ < *cut_at_) return;
  // Drawn once for each pending block, so a single write may survive in part. A keep of 0 loses
  // them all and 1 keeps them all; flushed blocks are no longer pending and stay out of the draw.
  std::bernoulli_distribution kept(keep_);
  for (const auto& [index, bytes] : pending_)
    if (kept(rng_) && ::pwrite(image_, bytes.data(), kBlock, static_cast<off_t>(index * kBlock)) !=
                          static_cast<ssize_t>(kBlock))
      std::abort();
  pending_.clear();
  cut_ = true;
}

// An empty marker turns the failures off again.
void ForgetfulDisk::fail_writes_of(std::string marker) {
  std::lock_guard g(lock_);
  failing_ = std::move(marker);
}

// Only the latest write of a block is remembered: one written by writes 3 and 7 is in
// written_since(5) but not in written_since(7).
std::set<std::uint64_t> ForgetfulDisk::written_since(std::uint64_t writes) {
  std::lock_guard g(lock_);
  std::set<std::uint64_t> out;
  for (const auto& [index, number] : last_write_)
    if (number > writes) out.insert(index);
  return out;
}

ForgetfulDisk::Counts ForgetfulDisk::counts() {
  std::lock_guard g(lock_);
  // Taken under one lock, so the four numbers belong to the same moment.
  return {flushes_, writes_, pending_.size(), failed_writes_};
}

std::unique_ptr<LoopDevice> LoopDevice::attach(const fs::path& file, const fs::path& scratch, std::string& why) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why = os_text("opening /dev/loop-control");
    return nullptr;
  }
  int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    why = os_text("opening " + file.string());
    ::close(control);
    return nullptr;
  }
  std::unique_ptr<LoopDevice> out;
  // Another program may take the free device between the question and the
  // binding: ask again.
  for (int attempt = 0; attempt < 20 && !out; ++attempt) {
    int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      why = os_text("finding a free loop device");
      break;
    }
    fs::path node = "/dev/loop" + std::to_string(n);
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // No device file for it (a /dev without the kernel's): make one.
      node = scratch / ("loop" + std::to_string(n));
      ::unlink(node.c_str());
      // mknod refuses a name that exists, hence the unlink before it. If it fails, fd stays
      // negative and the attempts end below.
      if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) == 0)
        fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
      why = os_text("opening " + node.string());
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    // The same block size as the disk's, so that the device's blocks line up with those kept or
    // lost in a cut.
    config.block_size = ForgetfulDisk::kBlock;
    // The kernel drops the binding by itself once the last user closes the device.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      out.reset(new LoopDevice);
      out->path_ = node;
      // Kept open for the object's life, since with autoclear closing it could end the binding
      // before anything is mounted.
      out->fd_ = fd;
    } else {
      why = os_text("binding " + node.string());
      ::close(fd);
      if (errno != EBUSY) break;
    }
  }
  ::close(backing);
  ::close(control);
  // A bound device holds the file by itself, so the descriptors opened here are no longer needed.
  // Null when no attempt succeeded, with the last reason in `why`.
  return out;
}

// Lets go of the backing file, which a ForgetfulDisk serving it waits for in its destructor.
LoopDevice::~LoopDevice() {
  ::ioctl(fd_, LOOP_CLR_FD, 0);
  ::close(fd_);
}

std::unique_ptr<Mounted> Mounted::mount(const fs::path& device, const fs::path& at, const std::string& type,
                                        const std::string& options, std::string& why) {
  // Without access times, mere reading does not cause writes that would shift the disk's count.
  if (::mount(device.c_str(), at.c_str(), type.c_str(), MS_NOATIME, options.empty() ? nullptr : options.c_str()) !=
      0) {
    why = os_text("mounting " + device.string() + " (" + type + ")");
    return nullptr;
  }
  std::unique_ptr<Mounted> m(new Mounted);
  m->at_ = at;
  return m;
}

Mounted::~Mounted() {
  // A plain unmount fails while the file system is in use; the lazy one then detaches it from the
  // tree at once and finishes when the last user is gone.
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

// Gives the first missing need as text for the reader, or none when all the checks pass.
std::optional<std::string> power_cuts_unavailable() {
  if (::geteuid() != 0) return "mounting a file system takes root";
  const char* own = std::getenv("TAVRO_PRIVATE_NETWORK");
  if (!own || std::string(own) != "1") return "no mount namespace of the test's own could be made";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "there is no FUSE here (/dev/fuse)";
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return "there are no loop devices here (/dev/loop-control)";
  ::close(control);
  return std::nullopt;
}

}  // namespace tavro::test
