#include "launcher/sync/download.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "launcher/core/errors.h"
#include "launcher/core/log.h"
#include "launcher/platform/files.h"
#include "launcher/sync/block_writer.h"
#include "launcher/sync/hashing.h"

namespace tavro::sync {

namespace {

Error os_error() { return Error(platform::os_error_text(errno)); }

// The bytes the downloads of this process have written and not flushed: of
// what the system holds unwritten, these are the sync's own (the files
// being downloaded and those waiting for their flush), not another
// program's.
std::atomic<std::uint64_t> unflushed{0};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

enum class AttemptEnd { complete, paused };

class Download {
 public:
  Download(ModService& service, std::int64_t mod_id, const ManifestFile& file, const fs::path& folder,
           DownloadFlags flags, const ProgressCallback& progress, const SyncTiming& timing, MadeFolders& folders)
      : service_(service),
        mod_id_(mod_id),
        file_(file),
        folder_(folder),
        target_(folder / file.path),
        part_(part_path(target_)),
        flags_(flags),
        progress_(progress),
        timing_(timing),
        folders_(folders) {}
  ~Download() { unflushed -= written_; }

  Result<FetchedFile> run() {
    TAVRO_CHECK(folders_.make(folder_, file_.path));
    // A folder this sync made held no partial file of an earlier run, so its
    // files' are not looked for (on a first sync of many small files, each
    // look was a search of a large folder for a name that isn't there).
    if (!folders_.made_here(target_.parent_path())) TAVRO_CHECK(start_offset());
    report(static_cast<std::int64_t>(offset_), true);
    for (;;) {
      TAVRO_CHECK(fetch());
      if (file_.size == 0) {
        TAVRO_TRY(int fd, platform::open_temp_for_writing(part_, O_TRUNC));
        complete_ = platform::UniqueFd(fd);
      }
      // The digest of the partial file, taken as its bytes were written; only
      // bytes an earlier run left (a partial file already complete) are read.
      TAVRO_CHECK(catch_up_hash());
      if (cancelled()) return core::cancelled();
      if (same_digest(sha_.digest(), file_.sha256)) break;
      if (!earlier_bytes_) {
        std::error_code ignored;
        fs::remove(part_, ignored);
        report(-static_cast<std::int64_t>(file_.size));
        return Error(file_.path + " was corrupted in transit (checksum mismatch); sync again to retry it");
      }
      // Bytes an earlier run left are part of the mismatch: not this run's
      // transit, but what a crash or a power cut left (the partial file's
      // length can reach the disk before its bytes, which then read as
      // zeros). The file is fetched again from its start.
      complete_ = platform::UniqueFd();
      if (::unlink(part_.c_str()) != 0 && errno != ENOENT) return os_error();
      restart();
    }
    if (!complete_.ok()) TAVRO_CHECK(open_complete());
    return fetched();
  }

 private:
  bool cancelled() const { return flags_.cancel.load(std::memory_order_relaxed); }
  bool paused() const { return flags_.paused.load(std::memory_order_relaxed); }

  void report(std::int64_t delta, bool always = false) {
    if ((delta != 0 || always) && progress_) progress_(delta);
  }

  // A partial file that an earlier run left complete (nothing was fetched),
  // opened to be flushed: the plain file just hashed, never a new one.
  Status open_complete() {
    int fd = ::open(part_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_error();
    complete_ = platform::UniqueFd(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error();
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file_.size) return {};
    complete_ = platform::UniqueFd();
    ::unlink(part_.c_str());
    restart();
    return Error("restarting " + file_.path);
  }

  // Its writeback is left to the flush of its batch: the file system's own
  // threads then write many files at once, where starting each file's here
  // (sync_file_range) made the worker do it, file by file, at more cost in
  // time and processor than it saved.
  FetchedFile fetched() {
    FetchedFile out;
    out.file = &file_;
    out.folder = &folder_;
    out.fd = std::move(complete_);
    out.unflushed = std::exchange(written_, 0);
    struct stat st;
    if (::fstat(out.fd.get(), &st) == 0) {
      out.stated = true;
      out.device = st.st_dev;
      out.inode = st.st_ino;
      out.mtime = file_mtime_ms(st);
    }
    return out;
  }

  // The partial file, opened to be written; whether it was made new. One
  // that is not there is made new, so nothing needs cutting (cutting even
  // an empty file makes ext4 write it back when it is closed). A folder
  // above it removed since it was made is made again.
  Result<std::pair<platform::UniqueFd, bool>> open_part() {
    if (offset_ == 0) {
      for (bool again : {false, true}) {
        int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return std::pair{platform::UniqueFd(fd), true};
        if (errno != ENOENT || again) break;
        TAVRO_CHECK(folders_.make(folder_, file_.path, true));
      }
    }
    // There already (or something else is at its place, which the helper
    // removes rather than write through).
    TAVRO_TRY(int fd, platform::open_temp_for_writing(part_, 0));
    return std::pair{platform::UniqueFd(fd), false};
  }

  Status start_offset() {
    struct stat st;
    if (::lstat(part_.c_str(), &st) != 0) return {};
    auto length = static_cast<std::uint64_t>(st.st_size);
    // Only a plain file holds bytes of an earlier run; anything else at its
    // place (a link, say) is removed when the partial file is opened.
    if (!S_ISREG(st.st_mode)) return {};
    if (length > file_.size) {
      if (::unlink(part_.c_str()) != 0) return os_error();
      return {};
    }
    offset_ = length;
    earlier_bytes_ = length > 0;
    return {};
  }

  // Brings the running digest up to `offset_`: the partial file's bytes from
  // before this download (an earlier run's) are read once, before the
  // first byte added to them. A partial file shorter than it was a moment
  // ago starts over from nothing.
  Status catch_up_hash() {
    if (hashed_ == offset_) return {};
    sha_.reset();
    hashed_ = 0;
    TAVRO_TRY(std::uint64_t found, sha256_add_file(sha_, part_, offset_, flags_.cancel));
    if (found == offset_) {
      hashed_ = offset_;
      return {};
    }
    ::unlink(part_.c_str());
    restart();
    return Error("restarting " + file_.path);
  }

  // Back to an empty partial file: what was counted of it is taken back.
  void restart() {
    report(-static_cast<std::int64_t>(offset_));
    offset_ = 0;
    sha_.reset();
    hashed_ = 0;
    earlier_bytes_ = false;
  }

  // Attempts until the partial file holds every byte, retrying failures with
  // growing pauses; a player's pause starts the count afresh.
  Status fetch() {
    int failures = 0;
    while (offset_ < file_.size) {
      while (paused()) {
        if (cancelled()) return core::cancelled();
        timing_.wait(timing_.poll);
      }
      if (cancelled()) return core::cancelled();
      auto end = attempt();
      if (end) {
        if (*end == AttemptEnd::paused) failures = 0;
        continue;
      }
      Error e = std::move(end).error();
      if (e.is(Marker::cancelled) || e.is(Marker::unauthorized)) return e;
      if (++failures > kDownloadRetries) return Error("downloading " + file_.path, e);
      if (!timing_.wait_unless(milliseconds(500 * failures), flags_.cancel)) return core::cancelled();
    }
    return {};
  }

  // A wait the flags ended: the player's cancel, or a pause (also when the
  // pause was lifted meanwhile: the attempt just starts over).
  Result<AttemptEnd> interrupted() const {
    if (cancelled()) return core::cancelled();
    return AttemptEnd::paused;
  }

  Result<AttemptEnd> attempt() {
    auto sent = service_.download_mod_file(mod_id_, file_.path, offset_, stop_);
    if (!sent) {
      if (sent.error().is(Marker::cancelled)) return interrupted();
      return std::move(sent).error();
    }
    std::unique_ptr<FileReply> reply = std::move(sent).value();
    if (reply->status() == 416) {
      ::unlink(part_.c_str());
      restart();
      return Error("restarting " + file_.path);
    }
    TAVRO_CHECK(reply->check(file_.path));
    TAVRO_TRY(auto opened, open_part());
    auto& [out, made_new] = opened;
    if (reply->status() == 206) {
      TAVRO_CHECK(catch_up_hash());
      if (::lseek(out.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) return os_error();
    } else {
      if (!made_new && ::ftruncate(out.get(), 0) != 0) return os_error();
      restart();
    }
    Result<AttemptEnd> end = receive(*reply, out.get());
    if (end && *end == AttemptEnd::complete) complete_ = std::move(out);
    return end;
  }

  // Writes the body as it arrives and adds it to the digest on the way.
  Result<AttemptEnd> receive(FileReply& reply, int fd) {
    if (paused()) return AttemptEnd::paused;
    if (cancelled()) return core::cancelled();
    std::optional<Result<AttemptEnd>> end;
    // Whatever ends the attempt, the bytes counted are in the partial file
    // when it returns.
    BlockWriter out(offset_, [this, fd](std::string_view bytes) {
      if (!write_all(fd, bytes.data(), bytes.size())) return false;
      written_ += bytes.size();
      unflushed += bytes.size();
      return true;
    });
    Status got = reply.receive(
        [&](std::string_view piece) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file_.size - offset_));
          if (!out.write(piece.substr(0, take))) {
            end = os_error();
            return false;
          }
          sha_.update(piece.substr(0, take));
          offset_ += take;
          hashed_ = offset_;
          report(static_cast<std::int64_t>(take));
          if (offset_ >= file_.size) end = AttemptEnd::complete;
          else if (paused()) end = AttemptEnd::paused;
          else if (cancelled()) end = core::cancelled();
          return !end;
        },
        stop_);
    if (!out.finish() && (!end || *end)) end = os_error();
    if (end) return std::move(*end);
    if (!got) {
      if (got.error().is(Marker::cancelled)) return interrupted();
      return std::move(got).error();
    }
    return Error("the connection closed early while downloading " + file_.path);
  }

  ModService& service_;
  std::int64_t mod_id_;
  const ManifestFile& file_;
  const fs::path& folder_;
  fs::path target_;
  fs::path part_;
  DownloadFlags flags_;
  const ProgressCallback& progress_;
  const SyncTiming& timing_;
  MadeFolders& folders_;
  // Ends a wait for the network as soon as the player pauses or cancels.
  StopCheck stop_ = [this] { return cancelled() || paused(); };
  std::uint64_t offset_ = 0;
  // The digest of the partial file's first `hashed_` bytes.
  Sha256 sha_;
  std::uint64_t hashed_ = 0;
  // The partial file holds bytes of an earlier run, which the digest covers
  // (or will, once they are read).
  bool earlier_bytes_ = false;
  // The partial file once it holds every byte.
  platform::UniqueFd complete_;
  // What this download wrote (counted in `unflushed` until it is handed on).
  std::uint64_t written_ = 0;
};

// File systems whose flush as a whole (syncfs) writes back every dirty file
// and waits for it, commits the metadata and flushes the device's cache, so
// that it does for each file what an fdatasync would. Others (FUSE, network
// file systems, anything not known here) are flushed file by file.
bool flushes_as_a_whole(unsigned long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

// Whether the ext4 file system on `device` keeps its data ordered: it then
// has a journal, and writes a file's new blocks before the commit that
// records them. Its options list says so in full ("data=ordered"), where the
// mount table leaves out what the file system's own defaults set; without a
// journal it names no data mode at all.
bool ext4_orders_data(dev_t device) {
  char link[PATH_MAX];
  const std::string sys = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  ssize_t n = ::readlink(sys.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  std::string_view target(link, static_cast<std::size_t>(n));
  std::string_view name = target.substr(target.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const std::string options = "/proc/fs/ext4/" + std::string(name) + "/options";
  int fd = ::open(options.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return ("\n" + text).find("\ndata=ordered\n") != std::string::npos;
}

// The bytes waiting to be written or being written on every file system
// (the kernel keeps no count per file system that a program may read): at
// least what a flush of one file system has to write. None when unknown.
std::optional<std::uint64_t> unwritten_bytes() {
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[8192];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view all(text, static_cast<std::size_t>(n));
  std::uint64_t sum = 0;
  int found = 0;
  for (std::string_view key : {"\nDirty:", "\nWriteback:"}) {
    std::size_t at = all.find(key);
    if (at == std::string_view::npos) continue;
    std::uint64_t kib = 0;
    for (char c : all.substr(at + key.size())) {
      if (c == ' ') continue;
      if (c < '0' || c > '9') break;
      kib = kib * 10 + static_cast<std::uint64_t>(c - '0');
    }
    sum += kib << 10;
    ++found;
  }
  if (found != 2) return std::nullopt;
  return sum;
}

// What others may have left unwritten for a flush of the whole file system
// to be worth it: as much as the batch's bytes, and at least this.
constexpr std::uint64_t kOthersUnwritten = 64 << 20;
// What holds a file waiting closed: a watch of its deletion (which it never
// waits for) and of its opens, which tell whether another program opened it.
constexpr std::uint32_t kHold = IN_DELETE_SELF | IN_OPEN;
// At most this many files are waited for at once; flushes of single files
// waiting together share the file system's commit and the device's flush.
constexpr std::size_t kFlushThreads = 128;
// A file opened again that finds no descriptor free tries this often, this
// far apart, before its flush fails (its partial file kept).
constexpr int kOpenTries = 200;
constexpr milliseconds kOpenPause{25};

// The files of `group` that have no failure so far.
std::vector<std::size_t> ok_ones(const std::vector<std::size_t>& group, std::span<FetchedFile* const> files) {
  std::vector<std::size_t> ok;
  for (std::size_t i : group)
    if (!files[i]->failure) ok.push_back(i);
  return ok;
}

// A file made to commit every change the file system made so far, behind a
// flush of the device's cache: made now, it is part of the journal's running
// transaction (on XFS, of the log's newest checkpoint), and its fsync
// commits that transaction, which on ext4 in ordered mode and on XFS comes
// after every earlier one and is preceded by a flush of the device's cache.
// The file has no name: nothing is left behind, not even after a power cut
// (the mount that follows drops it). `dir`: a folder on the file system of
// `device`. None when no such file could be made there, or it is not on
// that file system (the folder was replaced meanwhile): the caller then
// flushes each file itself.
std::optional<platform::UniqueFd> commit_file(const fs::path& dir, dev_t device) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  platform::UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != device) return std::nullopt;
  return file;
}

}  // namespace

Status save_in_place(platform::UniqueFd fd, const fs::path& temp, const fs::path& target) {
  const bool in_order = commits_in_order(fd.get());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error();
  const int flushed = in_order ? ::sync_file_range(fd.get(), 0, 0,
                                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                       SYNC_FILE_RANGE_WAIT_AFTER)
                               : ::fsync(fd.get());
  if (flushed != 0) return os_error();
  TAVRO_CHECK(fd.close());
  if (::rename(temp.c_str(), target.c_str()) != 0) return os_error();
  if (!in_order) return {};
  // No file can be made there (the folder replaced meanwhile, say): the
  // file's own flush, its bytes already written.
  std::optional<platform::UniqueFd> made = commit_file(target.parent_path(), st.st_dev);
  if (!made) {
    int placed = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (placed < 0) return os_error();
    made = platform::UniqueFd(placed);
  }
  if (::fsync(made->get()) != 0) return os_error();
  return {};
}

bool commits_in_order(int fd) {
  struct statfs fs;
  struct stat st;
  if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case XFS_SUPER_MAGIC: return true;
    case EXT4_SUPER_MAGIC: return ext4_orders_data(st.st_dev);
    default: return false;
  }
}

// Of the process's open files, a quarter may hold fetched files waiting
// with their descriptor (placing_descriptors), an eighth files opened again
// for their flush; the rest stay for the downloads, their connections and
// everything else.
Flusher::Flusher(FlushSteps steps, ThreadHooks threads)
    : steps_(std::move(steps)), threads_hooks_(std::move(threads)) {
  rlimit open_files{};
  if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY)
    reopen_most_ = std::clamp<std::size_t>(open_files.rlim_cur / 8, 1, kFlushThreads);
  else
    reopen_most_ = kFlushThreads;
}

Flusher::~Flusher() {
  {
    std::lock_guard g(lock_);
    ending_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Its watches, and with them whatever inodes they still held, go with it.
  if (holder_ >= 0) ::close(holder_.load());
}

// An inotify watch holds a reference to its inode for as long as it lasts,
// as an open descriptor does, without taking one of the process's
// descriptors: the inode, and the write-back errors Linux keeps with it,
// stay in memory until the watch is removed. It is asked for through the
// descriptor itself (/proc/self/fd), so it holds exactly the file written,
// whatever its name meanwhile. Its events are never waited for: it asks for
// the file's deletion and its opens, and those that come are read as this
// process opens such files and after each batch, to tell which another
// program opened meanwhile (see check_on_disk).
bool Flusher::close_holding(FetchedFile& file) {
  if (!file.fd.ok() || !file.stated) return false;
  if (!steps_.leave_out_hold) {
    int holder = holder_.load();
    if (holder < 0) {
      std::lock_guard g(lock_);
      if (holder_ < 0) holder_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      holder = holder_.load();
      if (holder < 0) return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    const int watch = ::inotify_add_watch(holder, self.c_str(), kHold);
    if (watch < 0) return false;
    file.held = watch;
  }
  if (::close(file.fd.release()) != 0 && errno != EINTR) file.closing_error = errno;
  return true;
}

Flusher::Reopened& Flusher::Reopened::operator=(Reopened&& o) noexcept {
  if (this != &o) {
    Reopened gone(std::move(*this));
    fd_ = std::move(o.fd_);
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

Flusher::Reopened::~Reopened() {
  fd_ = platform::UniqueFd();
  if (owner_) owner_->give_back_reopened();
}

void Flusher::give_back_reopened() const {
  {
    std::lock_guard g(reopen_lock_);
    --reopened_;
  }
  reopen_freed_.notify_all();
}

// The partial file of a file that waits by its name, opened again to be
// flushed: the very file its download wrote (its inode held in memory since,
// so this descriptor's first flush reports any write-back error it met
// meanwhile), never what stands at its name now if that is another. A watch
// asked for on the file opened is the file's own exactly when it is the same
// inode; the inode's number alone may have been given to a new file once
// the partial file was removed (which also ends the hold).
//
// At most reopen_most_ are open at once, whatever the number of flushing
// threads: beyond what the process may open, an open fails with "Too many
// open files". One that fails so all the same (the downloads' own files and
// connections took the room) waits for a descriptor to be closed and tries
// again, for a while.
Result<Flusher::Reopened> Flusher::open_again(const FetchedFile& f) const {
  {
    std::unique_lock g(reopen_lock_);
    reopen_freed_.wait(g, [&] { return reopened_ < reopen_most_; });
    ++reopened_;
  }
  Reopened out(this);
  const fs::path part = f.part();
  // The file's own watch tells of every open of it: those told while this
  // process opens it are its own, any other another program's.
  if (f.held >= 0) {
    std::lock_guard g(opens_lock_);
    note_opens_locked();
    opening_.insert(f.held);
  }
  int failed = 0;
  for (int tries = 1;; ++tries) {
    int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      out.own(fd);
      break;
    }
    failed = errno;
    if ((failed != EMFILE && failed != ENFILE) || tries == kOpenTries) break;
    std::unique_lock g(reopen_lock_);
    reopen_freed_.wait_for(g, kOpenPause);
  }
  if (f.held >= 0) {
    std::lock_guard g(opens_lock_);
    note_opens_locked();
    opening_.erase(f.held);
  }
  if (out.get() < 0) return Error(platform::os_error_text(failed));
  const int fd = out.get();
  bool same = false;
  if (f.held >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int watch = ::inotify_add_watch(holder_.load(), self.c_str(), kHold);
    same = watch == f.held;
    if (watch >= 0 && !same) ::inotify_rm_watch(holder_.load(), watch);
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error();
    same = f.stated && st.st_dev == f.device && st.st_ino == f.inode;
  }
  if (!same) return Error("its partial file was replaced while it waited to be put in place");
  return out;
}

void Flusher::let_go(FetchedFile& file) {
  file.fd = platform::UniqueFd();
  if (file.held >= 0) ::inotify_rm_watch(holder_.load(), std::exchange(file.held, -1));
}

void Flusher::note_opens_locked() const {
  const int holder = holder_.load();
  if (holder < 0) return;
  alignas(inotify_event) char events[16384];
  for (ssize_t n; (n = ::read(holder, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof event);
      if (event.mask & IN_Q_OVERFLOW) lost_track_ = true;
      if ((event.mask & IN_OPEN) && !opening_.contains(event.wd)) opened_.insert(event.wd);
      if (event.mask & IN_IGNORED) opened_.erase(event.wd);  // the watch is gone
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

void Flusher::note_opens() const {
  std::lock_guard g(opens_lock_);
  note_opens_locked();
}

bool Flusher::opened_elsewhere(const FetchedFile& file) const {
  if (file.held < 0) return false;
  std::lock_guard g(opens_lock_);
  return lost_track_ || opened_.contains(file.held);
}

void Flusher::drop(FetchedFile& file) {
  let_go(file);
  unflushed -= std::exchange(file.unflushed, 0);
}

void Flusher::fault(const FetchedFile& file, Status& out) const {
  if (!steps_.fault || !out) return;
  if (int e = steps_.fault(file.target())) out = Error(platform::os_error_text(e));
}

namespace {

// The bytes the disk holds of a file another program opened while it
// waited closed. That program's flush may have taken the report of a
// write-back error of the file: Linux tells such an error once, to the
// first flush through a descriptor opened before anyone was told, so the
// flush here reports nothing, and the page cache holds the bytes written,
// not the disk's. Flushed, its pages are clean: dropped, they are read
// again from the disk and checked against the digest.
Status check_on_disk(int fd, const FetchedFile& file) {
  if (int dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); dropped != 0)
    return Error(platform::os_error_text(dropped));
  Sha256 sha;
  std::unique_ptr<char[]> block(new char[kHashReadSize]);
  std::uint64_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.get(), kHashReadSize, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) break;
    sha.update(std::string_view(block.get(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  if (at != file.file->size || !same_digest(sha.digest(), file.file->sha256))
    return Error("the disk holds other bytes than were written to it");
  return {};
}

}  // namespace

// A file that could not even be opened again keeps its partial file (its
// bytes were never reported lost); one whose flush or closing reported an
// error loses it.
void Flusher::one_file(Step step, FetchedFile& file) const {
  if (file.closing_error != 0) {
    file.fail_bytes(Error(platform::os_error_text(file.closing_error)));
    return;
  }
  Reopened opened;
  int fd = file.fd.get();
  if (fd < 0) {
    auto again = open_again(file);
    if (!again) {
      file.fail(std::move(again).error());
      return;
    }
    opened = std::move(again).value();
    fd = opened.get();
  }
  int done = 0;
  switch (step) {
    case Step::start: done = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); break;
    case Step::datasync: done = ::fdatasync(fd); break;
    case Step::write_and_wait:
      done = ::sync_file_range(fd, 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      break;
    case Step::wait: done = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE); break;
  }
  Status result;
  if (done != 0) result = os_error();
  if (step != Step::start) fault(file, result);
  if (result && step != Step::start && opened_elsewhere(file)) result = check_on_disk(fd, file);
  if (!result) file.fail_bytes(std::move(result).error());
}

// Where the files' file system flushes as a whole and what it has to write
// is mostly theirs, one syncfs for all of them. Otherwise what other
// programs left unwritten (a copy, an archive being unpacked, a game
// writing) must not be written and waited for once per batch: where the file
// system commits in order, the files' own bytes are written and one commit
// serves them all; elsewhere each file gets its own flush. Anywhere else
// (FUSE, network file systems) each file its own.
Result<std::vector<PendingCommit>> Flusher::write(std::span<FetchedFile* const> files,
                                                  const std::function<void()>& settle) {
  std::vector<PendingCommit> commits;
  went_whole_ = false;
  std::map<std::optional<dev_t>, std::vector<std::size_t>> by_system;
  for (std::size_t i = 0; i < files.size(); ++i)
    by_system[files[i]->stated ? std::optional(files[i]->device) : std::nullopt].push_back(i);
  for (const auto& [device, group] : by_system) {
    const FlushWay way = device ? choose(files, group, *device) : FlushWay::each;
    if (steps_.taken) steps_.taken(way, group.size());
    went_whole_ = went_whole_ || way == FlushWay::whole;
    // Whether a commit of the file system ended here (a fault that left it
    // out claims it); the one-commit way's comes later (commit()).
    bool committed = way == FlushWay::whole;
    if (!steps_.leave_out) {
      switch (way) {
        case FlushWay::whole: committed = flush_whole(files, group, settle); break;
        case FlushWay::batch: {
          TAVRO_TRY(std::optional<PendingCommit> commit, flush_batch(files, group));
          if (commit) commits.push_back(std::move(*commit));
          break;
        }
        case FlushWay::each: TAVRO_CHECK(flush_each(files, group)); break;
      }
    } else if (way == FlushWay::batch) {
      // Left out with the flush, and told all the same.
      commits.push_back(PendingCommit{{}, 0, group, true});
    }
    if (committed && steps_.committed) steps_.committed();
    for (std::size_t i : group) unflushed -= std::exchange(files[i]->unflushed, 0);
  }
  for (FetchedFile* f : files) let_go(*f);
  // The events of the watches just removed, of any file deleted, and of the
  // files still waiting.
  note_opens();
  return commits;
}

FlushWay Flusher::choose(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group,
                         dev_t device) {
  auto known = kinds_.find(device);
  if (known == kinds_.end()) {
    Kind kind = Kind::per_file;
    for (std::size_t i : group) {
      Reopened opened;
      int fd = files[i]->fd.get();
      if (fd < 0) {
        auto again = open_again(*files[i]);
        if (!again) continue;
        opened = std::move(again).value();
        fd = opened.get();
      }
      struct statfs fs;
      if (commits_in_order(fd)) kind = Kind::in_order;
      else if (::fstatfs(fd, &fs) == 0 && flushes_as_a_whole(static_cast<unsigned long>(fs.f_type))) kind = Kind::whole;
      known = kinds_.emplace(device, kind).first;
      break;
    }
    // None of its files could be opened (each will fail for it): file by
    // file, and the file system looked at again next time.
    if (known == kinds_.end()) return FlushWay::each;
  }
  const Kind kind = known->second;
  if (steps_.way) {
    if (*steps_.way == FlushWay::each || (*steps_.way == FlushWay::whole && kind != Kind::per_file) ||
        (*steps_.way == FlushWay::batch && kind == Kind::in_order))
      return *steps_.way;
  }
  if (kind == Kind::per_file) return FlushWay::each;
  std::uint64_t own = 0;
  for (std::size_t i : group) own += files[i]->file->size;
  std::optional<std::uint64_t> unwritten = steps_.unwritten ? steps_.unwritten() : unwritten_bytes();
  // Others' are what is left of it besides the sync's own bytes (this
  // batch's and those of the files still coming, which arrive while it is
  // flushed).
  std::uint64_t others = unwritten ? *unwritten - std::min(*unwritten, unflushed.load()) : 0;
  if (others <= std::max(own, kOthersUnwritten)) return FlushWay::whole;
  return kind == Kind::in_order ? FlushWay::batch : FlushWay::each;
}

// One syncfs: it writes back every dirty file of the file system and waits
// for it, commits the metadata and flushes the device's cache, which is
// what an fdatasync of each file would do for that file. Its failure (the
// file system's, or any write-back error on it since that descriptor was
// opened) fails them all; each file's own write-back errors are then read
// through its own descriptor (or one opened again for it, its inode held
// meanwhile), as its fdatasync would have reported them. Gives whether the
// file system was committed.
bool Flusher::flush_whole(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group,
                          const std::function<void()>& settle) {
  // Any descriptor on the file system serves; one opened again when every
  // file waits by name.
  Reopened opened;
  int fd = -1;
  for (std::size_t i : group) {
    if (files[i]->fd.ok()) {
      fd = files[i]->fd.get();
      break;
    }
  }
  std::optional<Error> failed;
  for (std::size_t i : group) {
    if (fd >= 0) break;
    auto again = open_again(*files[i]);
    if (!again) {
      failed = std::move(again).error();
      continue;
    }
    opened = std::move(again).value();
    fd = opened.get();
  }
  if (settle) settle();
  // A syncfs that fails may have lost any file's bytes; no file that could
  // be opened keeps its partial file.
  const bool synced = fd >= 0 && ::syncfs(fd) == 0;
  if (fd >= 0 && !synced) failed = os_error();
  for (std::size_t i : group) {
    if (!failed) {
      one_file(Step::wait, *files[i]);
    } else if (fd >= 0) {
      files[i]->fail_bytes(*failed);
    } else {
      files[i]->fail(*failed);
    }
  }
  return synced;
}

// Starts the writeback of every file of `group` that has no error, all of
// it at once, so that the batch's blocks are allocated together and the disk
// writes them while the waits go on. Files that wait by name are opened
// again for it, on the flushing threads.
Status Flusher::start_writeback(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group) {
  const bool all_open =
      std::all_of(group.begin(), group.end(), [&](std::size_t i) { return files[i]->fd.ok(); });
  if (!all_open) return each_file(Step::start, files, group);
  for (std::size_t i : group) one_file(Step::start, *files[i]);
  return {};
}

// Each file's bytes written and waited for, as an fdatasync would but
// without its flush of the device's cache (which behind another program's
// writes waits for them), then one commit for the batch, given back to be
// made: once a file's writeback has ended, its blocks are on the device and
// the changes that record them (their allocation, the file's size) are in
// the journal's running transaction or an earlier one; the commit of a
// transaction begun after that carries them, and the flush of the device's
// cache before it makes the written bytes durable too. A file whose
// writeback failed fails alone (its error is read through its own
// descriptor, or one opened again with its inode held meanwhile, as its
// fdatasync would have reported it); a failed commit fails the batch.
Result<std::optional<PendingCommit>> Flusher::flush_batch(std::span<FetchedFile* const> files,
                                                          const std::vector<std::size_t>& group) {
  TAVRO_CHECK(start_writeback(files, group));
  TAVRO_CHECK(each_file(Step::write_and_wait, files, ok_ones(group, files)));
  std::vector<std::size_t> written = ok_ones(group, files);
  if (written.empty()) return std::optional<PendingCommit>();
  const FetchedFile& first = *files[written.front()];
  return PendingCommit{first.part().parent_path(), first.device, std::move(written), steps_.leave_out_commit};
}

// Each file's fdatasync. Their writeback is started first, all of it, so
// that the batch's blocks are allocated together (in one journal
// transaction on ext4) and the disk writes them while the flushes wait;
// then the flushes run side by side on the flushing threads, and those
// waiting at once are served by one commit and one flush of the device's
// cache (one at a time, each costs a flush of the device, which behind
// another program's writes can take tens of milliseconds).
Status Flusher::flush_each(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group) {
  TAVRO_CHECK(start_writeback(files, group));
  return each_file(Step::datasync, files, ok_ones(group, files));
}

// The file is made now, so that it is made after every file's writeback
// ended and after the batches before were renamed: its fsync commits what
// recorded the one and the other.
void Flusher::commit(std::span<const WrittenBatch> batches) const {
  // Each file system's commits, in the order written, and where to make its
  // file (the first's folder).
  std::map<dev_t, std::vector<std::pair<const PendingCommit*, std::span<FetchedFile* const>>>> by_system;
  for (const WrittenBatch& batch : batches)
    for (const PendingCommit& commit : *batch.commits) {
      if (commit.left_out) {
        if (steps_.committed) steps_.committed();
        continue;
      }
      by_system[commit.device].emplace_back(&commit, batch.files);
    }
  for (const auto& [device, commits] : by_system) {
    std::optional<platform::UniqueFd> made = commit_file(commits.front().first->folder, device);
    if (!made) {
      // No file could be made there (the folder went away meanwhile, say):
      // each file's own flush, which its writeback, waited for already,
      // makes brief (the first commits the journal for the rest).
      for (const auto& [commit, files] : commits)
        for (std::size_t i : commit->files) one_file(Step::datasync, *files[i]);
      continue;
    }
    if (::fsync(made->get()) != 0) {
      Error e = os_error();
      for (const auto& [commit, files] : commits)
        for (std::size_t i : commit->files) files[i]->fail_bytes(e);
      continue;
    }
    if (steps_.committed) steps_.committed();
  }
}

void Flusher::placed(std::span<FetchedFile* const> files) const {
  if (!steps_.placed) return;
  std::vector<fs::path> targets;
  for (const FetchedFile* f : files)
    if (!f->failure) targets.push_back(f->target());
  if (!targets.empty()) steps_.placed(targets);
}

// Its threads are made before the group is handed to them: a thread that
// can't be made fails the step before any file is taken.
Status Flusher::each_file(Step step, std::span<FetchedFile* const> files, const std::vector<std::size_t>& group) {
  if (group.empty()) return {};
  std::unique_lock g(lock_);
  if (broken_) return *broken_;
  while (threads_.size() < std::min(kFlushThreads, group.size())) {
    try {
      threads_.push_back(threads_hooks_.start(SyncThread::flushing, [this] { serve(); }));
    } catch (const std::exception& e) {
      return thread_error("couldn't start flushing the downloaded files", e);
    }
    ++alive_;
  }
  step_ = step;
  files_ = files;
  group_ = &group;
  next_ = finished_ = 0;
  work_.notify_all();
  // Every file has its outcome, or no thread is left to give one.
  done_.wait(g, [&] { return finished_ == group.size() || alive_ == 0; });
  group_ = nullptr;
  if (broken_) return *broken_;
  return {};
}

// A file whose step throws fails, and counts as finished; the thread ends,
// and the flusher fails every step after it.
void Flusher::serve() {
  std::unique_lock g(lock_);
  try {
    g.unlock();
    threads_hooks_.enter(SyncThread::flushing);
    g.lock();
    for (;;) {
      work_.wait(g, [&] { return ending_ || (group_ && next_ < group_->size()); });
      if (ending_) break;
      const std::size_t i = (*group_)[next_++];
      FetchedFile& file = *files_[i];
      const Step step = step_;
      g.unlock();
      std::optional<Error> threw;
      try {
        one_file(step, file);
      } catch (const std::exception& e) {
        threw = thread_error("flushing the downloaded files stopped unexpectedly", e);
        file.fail(*threw);
      }
      g.lock();
      if (++finished_ == group_->size()) done_.notify_one();
      if (threw) {
        if (!broken_) broken_ = std::move(threw);
        core::log_crash("thread 'sync flush' failed: " + broken_->to_string());
        break;
      }
    }
  } catch (const std::exception& e) {
    if (!g.owns_lock()) g.lock();
    if (!broken_) broken_ = thread_error("flushing the downloaded files stopped unexpectedly", e);
    core::log_crash("thread 'sync flush' failed: " + broken_->to_string());
  }
  --alive_;
  done_.notify_one();
}

namespace {

// The folder is not flushed: a rename lost to a power cut leaves the old
// file or none, whose time no cache entry written after it matches.
Status rename_over_target(const FetchedFile& f) {
  const fs::path part = f.part();
  const fs::path target = f.target();
  if (::rename(part.c_str(), target.c_str()) == 0) return {};
  if (errno != EISDIR) return os_error();
  // An empty folder at the file's place makes room for it.
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) return Error(platform::os_error_text(ec.value()));
  if (::rename(part.c_str(), target.c_str()) != 0) return os_error();
  return {};
}

}  // namespace

bool MadeFolders::known(const fs::path& p) { return known_text(p.native()); }

bool MadeFolders::known_text(const std::string& p) {
  std::lock_guard g(lock_);
  return made_.contains(p);
}

bool MadeFolders::made_here(const fs::path& p) {
  std::lock_guard g(lock_);
  auto at = made_.find(p.native());
  return at != made_.end() && at->second;
}

void MadeFolders::remember(const fs::path& p, bool made_here) {
  std::lock_guard g(lock_);
  made_.insert_or_assign(p.native(), made_here);
}

Status MadeFolders::make(const fs::path& folder, std::string_view rel, bool look_again) {
  if (!look_again) {
    // The file's folder as the walk below names it (the mod's folder and
    // the levels of `rel` before the file), put together as text: read as a
    // path and taken apart again for each of thousands of files, it cost
    // more than the rest of a small file's way onto the disk in the sync.
    const std::size_t slash = rel.rfind('/');
    std::string dir = folder.native();
    if (slash != std::string_view::npos) {
      if (!dir.empty() && dir.back() != '/') dir += '/';
      dir.append(rel.substr(0, slash));
    }
    if (known_text(dir)) return {};
  }
  if (look_again || !known(folder)) {
    std::error_code ec;
    const bool made = fs::create_directories(folder, ec);
    if (ec) return Error(platform::os_error_text(ec.value()));
    remember(folder, made);
  }
  fs::path at = folder;
  fs::path below;
  for (const fs::path& level : fs::path(rel).parent_path()) {
    at /= level;
    below /= level;
    if (!look_again && known(at)) continue;
    const bool made = ::mkdir(at.c_str(), 0777) == 0;
    if (!made) {
      int failed = errno;
      struct stat st;
      if (::lstat(at.c_str(), &st) != 0) return Error(platform::os_error_text(failed));
      if (S_ISLNK(st.st_mode))
        return Error("writing " + std::string(rel))
            .caused_by(below.generic_string() +
                       " is a link, and the sync never writes through a link inside a mod folder");
      if (!S_ISDIR(st.st_mode)) return Error(platform::os_error_text(failed == EEXIST ? ENOTDIR : failed));
    }
    remember(at, made);
  }
  return {};
}

Result<FetchedFile> fetch_file(ModService& service, std::int64_t mod_id, const ManifestFile& file,
                               const fs::path& folder, DownloadFlags flags, const ProgressCallback& progress,
                               const SyncTiming& timing, MadeFolders& folders) {
  return Download(service, mod_id, file, folder, flags, progress, timing, folders).run();
}

namespace {

void give_up_one(FetchedFile& f, const Error& why) {
  if (f.settled) return;
  f.settled = true;
  if (!f.failure) f.fail(why);
  if (f.bytes_failed) {
    ::unlink(f.part().c_str());
    f.failure = std::make_unique<Error>(
        "the downloaded file " + f.file->path + " couldn't be written to the disk", *f.failure);
  } else {
    f.failure =
        std::make_unique<Error>("the downloaded file " + f.file->path + " couldn't be put in place", *f.failure);
  }
}

}  // namespace

void give_up(std::span<FetchedFile* const> files, const Error& why) {
  for (FetchedFile* f : files) give_up_one(*f, why);
}

void move_into_place(std::span<FetchedFile* const> files, const std::vector<PendingCommit>& commits,
                     const Flusher& flusher) {
  const Flusher::WrittenBatch batch{files, &commits};
  flusher.commit({&batch, 1});
  for (FetchedFile* f : files) {
    if (f->settled) continue;
    if (f->failure) {
      give_up_one(*f, *f->failure);
      continue;
    }
    Status moved = rename_over_target(*f);
    if (!moved) f->fail(std::move(moved).error());
    f->settled = true;
  }
  flusher.placed(files);
}

std::vector<Status> put_in_place(std::span<FetchedFile* const> files, Flusher& flusher) {
  auto commits = flusher.write(files);
  if (commits) {
    move_into_place(files, *commits, flusher);
  } else {
    for (FetchedFile* f : files) flusher.drop(*f);
    give_up(files, commits.error());
  }
  std::vector<Status> out;
  for (const FetchedFile* f : files) out.push_back(f->outcome());
  return out;
}

Status download_file(ModService& service, std::int64_t mod_id, const ManifestFile& file, const fs::path& folder,
                     DownloadFlags flags, const ProgressCallback& progress, const SyncTiming& timing) {
  MadeFolders folders;
  TAVRO_TRY(FetchedFile fetched, fetch_file(service, mod_id, file, folder, flags, progress, timing, folders));
  FetchedFile* one = &fetched;
  Flusher flusher;
  return std::move(put_in_place({&one, 1}, flusher).front());
}

}  // namespace tavro::sync
