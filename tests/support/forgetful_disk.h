// A disk with a volatile write cache, for tests of power cuts, and what it
// takes to put a file system on it.
//
// The disk is a file served through FUSE by a thread of the test process. It
// holds every write apart from what the disk keeps until a flush commits
// them: a loop device over the file sends a flush of its cache to it as an
// fsync. A power cut drops the writes since the last flush, all of them or
// some (a real cache may have written some of its blocks by then). The
// file system above then sees, on its next mount, exactly what a disk that
// lost its power would have kept.
//
// Mounts (the FUSE one and the file system's) need root and should be made in
// a mount namespace of the test's own, so that none outlives the test.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

struct fuse;

namespace tavro::test {

class ForgetfulDisk {
 public:
  static constexpr std::size_t kBlock = 4096;

  // Serves `image`, a plain file holding what the disk keeps, as the file
  // "disk" of a FUSE mount at `mount_point` (an empty folder). Writes reach
  // the image when they are flushed. Fails with the reason.
  static std::unique_ptr<ForgetfulDisk> serve(const std::filesystem::path& image,
                                              const std::filesystem::path& mount_point, std::string& why);
  // Stops serving. Unless the power was cut, what the cache holds is kept
  // first: a disk shut down in order writes its cache out.
  ~ForgetfulDisk();
  ForgetfulDisk(const ForgetfulDisk&) = delete;
  ForgetfulDisk& operator=(const ForgetfulDisk&) = delete;

  // The served file.
  std::filesystem::path file() const { return mount_point_ / "disk"; }

  // Cuts the power as soon as the disk has taken `writes` writes since it
  // was served (at once when it has). Of the blocks written since the last
  // flush, each keeps its newest bytes with the chance `keep` and loses
  // them otherwise. Every write and flush after the cut fails, as a disk
  // without power answers none: no flush that ended after the cut is
  // reported done by the file system above, so whatever a program was told
  // was durable was so before the cut.
  void cut_after(std::uint64_t writes, double keep, std::uint32_t seed);
  bool cut() const { return cut_.load(); }

  // Fails every write that holds a block (of kBlock bytes, at a multiple
  // of kBlock) beginning with `marker`, as a disk fails a write it cannot
  // make: the file system above meets a write-back error for the file whose
  // bytes those are, and nothing of that write is kept.
  void fail_writes_of(std::string marker);

  // The blocks that the writes after the first `writes` wrote (up to the
  // cut: no write counts after it).
  std::set<std::uint64_t> written_since(std::uint64_t writes);

  struct Counts {
    std::uint64_t flushes = 0;
    std::uint64_t writes = 0;  // since the disk was served
    std::uint64_t pending_blocks = 0;  // written and not flushed
    std::uint64_t failed_writes = 0;
  };
  Counts counts();

  // The FUSE callbacks' work.
  int read(char* out, std::size_t size, off_t offset);
  int write(const char* data, std::size_t size, off_t offset);
  int flush();
  std::uint64_t size() const { return size_; }

 private:
  ForgetfulDisk() = default;
  void block_at(std::uint64_t index, char* out);  // the newest bytes of a block
  void commit_locked();
  void maybe_cut_locked();

  std::filesystem::path mount_point_;
  int image_ = -1;
  std::uint64_t size_ = 0;
  ::fuse* fuse_ = nullptr;
  std::thread loop_;

  std::mutex lock_;
  std::map<std::uint64_t, std::string> pending_;  // block index -> its newest bytes
  std::uint64_t flushes_ = 0;
  std::uint64_t writes_ = 0;
  std::map<std::uint64_t, std::uint64_t> last_write_;  // block index -> the number of the write that last wrote it
  // The armed cut: at this many writes, with that chance of keeping a block.
  std::optional<std::uint64_t> cut_at_;
  double keep_ = 0;
  std::mt19937 rng_;
  std::atomic<bool> cut_{false};
  std::string failing_;  // the marker of blocks whose writes fail
  std::uint64_t failed_writes_ = 0;
};

// A loop device over a file, with 4 KiB sectors, detached when the object
// goes (and by the kernel when the test process ends without that).
class LoopDevice {
 public:
  static std::unique_ptr<LoopDevice> attach(const std::filesystem::path& file, const std::filesystem::path& scratch,
                                            std::string& why);
  ~LoopDevice();
  const std::filesystem::path& path() const { return path_; }

 private:
  LoopDevice() = default;
  std::filesystem::path path_;
  int fd_ = -1;
};

// A mounted file system, unmounted when the object goes.
class Mounted {
 public:
  // `options`: the file system's own, as mount(8) takes them after -o.
  static std::unique_ptr<Mounted> mount(const std::filesystem::path& device, const std::filesystem::path& at,
                                        const std::string& type, const std::string& options, std::string& why);
  ~Mounted();
  const std::filesystem::path& path() const { return at_; }

 private:
  Mounted() = default;
  std::filesystem::path at_;
};

// Why power cuts cannot be made here (no root, no FUSE, no loop devices),
// or nothing.
std::optional<std::string> power_cuts_unavailable();

}  // namespace tavro::test
