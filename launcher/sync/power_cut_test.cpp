// A first sync on a disk that drops its unflushed writes: the engine (the
// benchmark's driver) syncs onto ext4 or XFS on a loop device over a disk
// whose cache loses, at a power cut, what no flush committed, all of it or
// some. The power is cut at many points of a first sync of many small files
// and of one of a few large files, with every file flushed by itself and
// with one commit per batch. After every cut the file system checks clean,
// every file in place holds its bytes, no sync cache entry vouches for
// other bytes, and the next sync goes on from there and completes. With the
// flush left out, the same cuts leave files in place with wrong bytes.
//
// Needs root, FUSE and loop devices, and runs in a mount namespace of its
// own (so no mount outlives it); skips where those are missing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

#include "launcher/sync/compare.h"
#include "launcher/sync/driver_process.h"
#include "launcher/sync/engine.h"
#include "launcher/sync/sync_fixture.h"
#include "tests/support/forgetful_disk.h"

namespace tavro::sync {
namespace {

using tavro::test::ForgetfulDisk;
using tavro::test::LoopDevice;
using tavro::test::Mounted;
using tavro::test::ServedMod;
using test::Driver;

// A program's exit status and what it wrote.
struct Ran {
  int status = -1;
  std::string output;
};

Ran run_program(const std::vector<std::string>& args) {
  Ran out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned == 0) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.output.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    out.output = args[0] + " could not be started";
  }
  ::close(fds[0]);
  return out;
}

// The file systems' programs live in /usr/sbin, which a PATH may lack.
bool have_program(const std::string& name) {
  static const bool sbin_on_path = [] {
    const char* path = std::getenv("PATH");
    std::string with = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (with + ":/usr/sbin:/sbin").c_str(), 1);
    return true;
  }();
  return sbin_on_path && run_program({"sh", "-c", "command -v " + name}).status == 0;
}

struct FileSystemType {
  std::string name;  // as mount(2) knows it
  std::uint64_t size;
  std::vector<std::string> make;   // the image's path follows
  std::vector<std::string> check;  // reports nothing wrong with 0; the image's path follows
};

// Made on 4 KiB sectors, as the loop device has them, and with all their
// tables written by the making rather than later by the kernel.
const FileSystemType kExt4{"ext4",
                          128ull << 20,
                          {"mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", "-E",
                           "lazy_itable_init=0,lazy_journal_init=0,nodiscard"},
                          {"e2fsck", "-f", "-n"}};
const FileSystemType kXfs{"xfs", 320ull << 20, {"mkfs.xfs", "-q", "-f", "-K", "-s", "size=4096"}, {"xfs_repair", "-n", "-f"}};

// Why `type` cannot be had here, or nothing.
std::optional<std::string> unavailable(const FileSystemType& type) {
  if (auto why = tavro::test::power_cuts_unavailable()) return why;
  for (const auto& program : {type.make.front(), type.check.front()})
    if (!have_program(program)) return program + " is not installed (XFS: Debian package xfsprogs)";
  return std::nullopt;
}

// A mounted file system on a forgetful disk over `image`.
class OnDisk {
 public:
  OnDisk(const fs::path& image, const fs::path& work, const std::string& type) {
    fs::create_directories(work / "fuse");
    fs::create_directories(work / "fs");
    disk_ = ForgetfulDisk::serve(image, work / "fuse", why_);
    if (disk_) loop_ = LoopDevice::attach(disk_->file(), work, why_);
    if (loop_) mounted_ = Mounted::mount(loop_->path(), work / "fs", type, why_);
  }
  ~OnDisk() {
    mounted_.reset();
    loop_.reset();
    disk_.reset();
  }
  bool ok() const { return mounted_ != nullptr; }
  const std::string& why() const { return why_; }
  ForgetfulDisk& disk() { return *disk_; }
  fs::path mods() const { return mounted_->path() / "mods"; }

 private:
  std::string why_;
  std::unique_ptr<ForgetfulDisk> disk_;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<Mounted> mounted_;
};

enum class Set { small_files, large_files };

struct PowerCuts {
  const FileSystemType& type;
  std::string way;  // the driver's --flush
  bool leave_out = false;
  tavro::test::FakeCommunity fake;
  std::string token = fake.add_token();
  tavro::test::TempDir dir;
  fs::path image = dir / "disk.img";
  std::mt19937 rng;
  std::vector<ServedMod> mods;

  PowerCuts(const FileSystemType& t, std::string w, bool leave) : type(t), way(std::move(w)), leave_out(leave) {
    const unsigned seed = std::random_device{}();
    rng.seed(seed);
    std::cout << "seed " << seed << "\n";
  }

  std::size_t random(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
  }

  void serve(Set set) {
    auto add = [&](std::int64_t id, std::size_t files, std::size_t low, std::size_t high) {
      ServedMod mod{id, "Mod", "@m" + std::to_string(id), "1", {}};
      for (std::size_t i = 0; i < files; ++i)
        mod.files["addons/d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".bin"] =
            test::bytes_of(random(low, high), static_cast<unsigned>(rng()));
      mods.push_back(std::move(mod));
    };
    if (set == Set::small_files) {
      add(1, 300, 0, 6000);
      add(2, 100, 1, 3000);
    } else {
      add(1, 3, 1 << 20, 5 << 20);
      add(2, 4, 1, 2 << 20);
    }
    test::serve_one_server(fake, mods, "Power cuts");
  }

  std::vector<std::string> args(const fs::path& mods_dir) const {
    // At most 8 fetched files wait with their descriptor open: the others
    // wait by name, opened again for their flush.
    std::vector<std::string> out{TAVRO_SYNC_DRIVER, "--url", fake.base_url(), "--token", token, "--server", "1",
                                 "--mods", mods_dir.string(), "--streams", "4", "--flush", way, "--descriptors", "8",
                                 "--show-flushes"};
    if (leave_out) out.push_back("--leave-out-flush");
    return out;
  }

  // A new file system on the image.
  void make() {
    std::error_code ignored;
    fs::remove(image, ignored);
    fs::resize_file(dir.write("disk.img", ""), type.size);
    std::vector<std::string> make = type.make;
    make.push_back(image.string());
    Ran made = run_program(make);
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // The file system, unmounted, holds together.
  void check_file_system(const std::string& when) {
    std::vector<std::string> check = type.check;
    check.push_back(image.string());
    Ran checked = run_program(check);
    EXPECT_EQ(checked.status, 0) << when << ": " << checked.output;
  }

  // Runs the driver on the mounted file system until it ends or the disk's
  // power is cut; the driver ends with it. Whether the sync ended done
  // before any cut.
  bool sync(OnDisk& on, std::optional<std::string>* final_line = nullptr, std::size_t* batches = nullptr) {
    Driver driver(args(on.mods()));
    std::string last;
    while (!on.disk().cut()) {
      auto line = driver.line(50);
      if (!line) {
        if (driver.ended()) break;
        continue;
      }
      last = *line;
      // Every batch went the way asked for.
      if (line->rfind("flushed ", 0) == 0) {
        EXPECT_EQ(line->rfind("flushed " + way + " ", 0), 0u) << *line;
        if (batches) ++*batches;
      }
    }
    const bool cut_first = on.disk().cut();
    driver.kill(SIGKILL);
    const int status = driver.wait();
    if (final_line) *final_line = last;
    return !cut_first && WIFEXITED(status) && WEXITSTATUS(status) == 0 && last.rfind("phase done ", 0) == 0;
  }

  // How many writes a whole first sync makes on the disk.
  std::uint64_t writes_of_a_first_sync() {
    make();
    OnDisk on(image, dir / "work", type.name);
    EXPECT_TRUE(on.ok()) << on.why();
    if (!on.ok()) return 0;
    const std::uint64_t before = on.disk().counts().writes;
    std::optional<std::string> last;
    std::size_t batches = 0;
    EXPECT_TRUE(sync(on, &last, &batches)) << last.value_or("");
    EXPECT_GT(batches, 0u) << "the driver told of no batch";
    return on.disk().counts().writes - before;
  }

  // What a cut may leave, looked at on the file system as its next mount
  // finds it: the files in place that hold other bytes than their manifest's
  // (none may), and any sync cache entry that matches its file vouching for
  // other bytes (a failure). Gives the files in place and the wrong ones.
  std::pair<std::size_t, std::size_t> in_place(const fs::path& mods_dir) {
    std::size_t placed = 0, wrong = 0;
    std::atomic<bool> never{false};
    for (const ServedMod& mod : mods) {
      const fs::path folder = mods_dir / mod.folder;
      for (const auto& [path, bytes] : mod.files) {
        if (!fs::exists(folder / path)) continue;
        ++placed;
        if (tavro::test::read_file(folder / path) != bytes) ++wrong;
      }
      for (const auto& [path, entry] : read_local_cache(folder).files) {
        auto attr = file_attr(folder / path);
        if (attr && entry_matches(entry, attr->size, attr->mtime)) {
          EXPECT_TRUE(same_digest(*sha256_file(folder / path, never), entry.sha256))
              << mod.folder << "/" << path << " is vouched for by its cache with other bytes";
        }
      }
    }
    return {placed, wrong};
  }

  // One sync cut at a random point (or at its end, when it ends first),
  // then what the next mount finds, then the file system checked. Gives the
  // files the cut left in place with wrong bytes, and whether the sync ended
  // before the cut.
  std::pair<std::size_t, bool> cut_once(std::uint64_t writes, int round) {
    const double keep = round % 2 == 0 ? 0.0 : std::uniform_real_distribution<double>(0.2, 0.9)(rng);
    const auto seed = static_cast<std::uint32_t>(rng());
    bool ended_first = false;
    {
      OnDisk on(image, dir / "work", type.name);
      EXPECT_TRUE(on.ok()) << on.why();
      if (!on.ok()) return {0, true};
      on.disk().cut_after(on.disk().counts().writes + writes, keep, seed);
      ended_first = sync(on);
      on.disk().cut_after(0, keep, seed);  // at its end, when it ended first
    }
    const std::string when = (ended_first ? std::string("after a cut at the sync's end")
                                          : "after a cut at write " + std::to_string(writes) + " of the sync") +
                             ", keeping " + std::to_string(keep) + " of the unflushed blocks";
    std::size_t wrong = 0;
    {
      OnDisk on(image, dir / "work", type.name);
      EXPECT_TRUE(on.ok()) << when << ": " << on.why();
      if (!on.ok()) return {0, true};
      auto [placed, bad] = in_place(on.mods());
      std::cout << when << ": " << placed << " files in place, " << bad << " wrong\n";
      wrong = bad;
    }
    check_file_system(when);
    return {wrong, ended_first};
  }

  // The sync that follows the cuts completes: every file right, no partial
  // file left, the file system whole.
  void finish() {
    {
      OnDisk on(image, dir / "work", type.name);
      ASSERT_TRUE(on.ok()) << on.why();
      std::optional<std::string> last;
      EXPECT_TRUE(sync(on, &last)) << last.value_or("");
      for (const ServedMod& mod : mods)
        for (const auto& [path, bytes] : mod.files)
          EXPECT_EQ(tavro::test::read_file(on.mods() / mod.folder / path), bytes) << mod.folder << "/" << path;
      for (const auto& e : fs::recursive_directory_iterator(on.mods()))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
    check_file_system("after the last sync");
  }
};

// Rounds of a first sync cut at random points, each going on from what the
// cut before left, until one ends before its cut; then the sync completes.
void keeps_no_wrong_byte_in_place(const FileSystemType& type, const char* way) {
  if (auto why = unavailable(type)) GTEST_SKIP() << "no power cuts here: " << *why;
  for (Set set : {Set::small_files, Set::large_files}) {
    SCOPED_TRACE(set == Set::small_files ? "many small files" : "a few large files");
    PowerCuts p(type, way, false);
    p.serve(set);
    const std::uint64_t writes = p.writes_of_a_first_sync();
    ASSERT_GT(writes, 0u);
    p.make();
    for (int round = 0; round < 6; ++round) {
      auto [wrong, ended_first] = p.cut_once(p.random(1, writes), round);
      EXPECT_EQ(wrong, 0u) << "files in place with wrong bytes";
      if (ended_first) break;
    }
    p.finish();
  }
}

TEST(DiskThatDropsUnflushedWrites, Ext4FileByFileKeepsNoWrongByteInPlace) {
  keeps_no_wrong_byte_in_place(kExt4, "each");
}
TEST(DiskThatDropsUnflushedWrites, Ext4OneCommitPerBatchKeepsNoWrongByteInPlace) {
  keeps_no_wrong_byte_in_place(kExt4, "batch");
}
TEST(DiskThatDropsUnflushedWrites, Ext4WholeFileSystemKeepsNoWrongByteInPlace) {
  keeps_no_wrong_byte_in_place(kExt4, "whole");
}
TEST(DiskThatDropsUnflushedWrites, XfsFileByFileKeepsNoWrongByteInPlace) {
  keeps_no_wrong_byte_in_place(kXfs, "each");
}
TEST(DiskThatDropsUnflushedWrites, XfsOneCommitPerBatchKeepsNoWrongByteInPlace) {
  keeps_no_wrong_byte_in_place(kXfs, "batch");
}
TEST(DiskThatDropsUnflushedWrites, XfsWholeFileSystemKeepsNoWrongByteInPlace) {
  keeps_no_wrong_byte_in_place(kXfs, "whole");
}

// The same cuts with the flush left out (files moved into place with their
// bytes in the page cache only) leave files in place with wrong bytes: the
// tests above would catch a missing flush, whichever way it was left out of.
void leaves_wrong_bytes_in_place(const FileSystemType& type) {
  if (auto why = unavailable(type)) GTEST_SKIP() << "no power cuts here: " << *why;
  PowerCuts p(type, "batch", true);
  p.serve(Set::small_files);
  const std::uint64_t writes = p.writes_of_a_first_sync();
  ASSERT_GT(writes, 0u);
  std::size_t wrong = 0;
  for (int round = 0; round < 3 && wrong == 0; ++round) {
    p.make();
    // At the sync's end: every file has been moved into place, and the
    // sync caches written since have committed those moves.
    wrong += p.cut_once(writes * 100, 0).first;
  }
  EXPECT_GT(wrong, 0u) << "no cut found a file in place with wrong bytes";
}

TEST(DiskThatDropsUnflushedWrites, Ext4WithTheFlushLeftOutLeavesWrongBytesInPlace) {
  leaves_wrong_bytes_in_place(kExt4);
}
TEST(DiskThatDropsUnflushedWrites, XfsWithTheFlushLeftOutLeavesWrongBytesInPlace) {
  leaves_wrong_bytes_in_place(kXfs);
}

// A write-back error met while a fetched file waits by name, its descriptor
// closed. The disk fails the writes of the file's blocks; the kernel writes
// the file back while no descriptor of it is open (a flush of the file
// system, which reads no file's errors), then drops every inode nothing
// holds. The file's inode is held meanwhile, so the flush that follows,
// through a descriptor opened again, reports the error: the file fails, and
// nothing wrong is put in place. With the hold left out, the same steps put
// the file in place with bytes the disk does not hold, and the sync reports
// it done: the test catches a hold that is missing.
const std::string kFailMe = "tavro: the disk fails this block";

// A file whose every disk block begins with kFailMe.
std::string failing_bytes(std::size_t blocks, unsigned seed) {
  std::string s = test::bytes_of(blocks * ForgetfulDisk::kBlock, seed);
  for (std::size_t b = 0; b < blocks; ++b) s.replace(b * ForgetfulDisk::kBlock, kFailMe.size(), kFailMe);
  return s;
}

// Has the kernel drop the inode of `file` unless something holds it: its
// pages first (an inode with pages in memory stays), then every dentry and
// inode that nothing uses (of every file system: the kernel has no narrower
// knob). The descriptor opened to drop the pages reads no error.
void drop_inode_unless_held(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "opening " << file;
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "opening /proc/sys/vm/drop_caches";
  EXPECT_EQ(::write(fd, "2", 1), 1) << "dropping unused inodes";
  ::close(fd);
}

void a_write_back_error_while_waiting_closed(const FileSystemType& type) {
  if (auto why = unavailable(type)) GTEST_SKIP() << "no failing disk here: " << *why;
  for (FlushWay way : {FlushWay::batch, FlushWay::whole, FlushWay::each}) {
    for (bool hold : {true, false}) {
      const char* way_name = way == FlushWay::batch ? "batch" : way == FlushWay::whole ? "whole" : "each";
      SCOPED_TRACE(std::string(way_name) + (hold ? ", the inode held" : ", the hold left out"));
      test::ServiceFixture s;
      const std::string bad = failing_bytes(16, 7);
      s.fake.add_mod(ServedMod{1, "Mod", "@m", "1", {{"bad.bin", bad}}});
      service::Server server;
      server.id = 1;
      server.mods.push_back(service::ServerMod{1, "Mod", "@m", 0, true, std::nullopt, "1"});
      const fs::path image = s.dir / "disk.img";
      fs::resize_file(s.dir.write("disk.img", ""), type.size);
      std::vector<std::string> make = type.make;
      make.push_back(image.string());
      Ran made = run_program(make);
      ASSERT_EQ(made.status, 0) << made.output;
      {
        OnDisk on(image, s.dir / "work", type.name);
        ASSERT_TRUE(on.ok()) << on.why();
        on.disk().fail_writes_of(kFailMe);
        const fs::path mods = on.mods();
        core::SyncContext context{mods, {}, false};
        core::SyncControl flags;
        FlushSteps steps;
        steps.way = way;
        steps.descriptors = 0;
        steps.leave_out_hold = !hold;
        steps.taken = [&](FlushWay, std::size_t) {
          int root = ::open(mods.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ASSERT_GE(root, 0);
          ::syncfs(root);  // fails: the file system's own error, not the file's
          ::close(root);
          drop_inode_unless_held(mods / "@m" / "bad.bin.part");
        };
        SyncRun run{*s.service, context, false, StreamMode{StreamMode::Kind::fixed, 1}, flags, s.timing, steps};
        auto r = sync_server(run, server, [](const SyncProgress&) {});
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_GT(on.disk().counts().failed_writes, 0u) << "the disk failed no write";
        if (hold) {
          EXPECT_EQ(r->mods[0].phase, ModPhase::failed);
          EXPECT_EQ(r->mods[0].error.value_or(""),
                    "the downloaded file bad.bin couldn't be written to the disk: Input/output error (os error 5)");
        } else {
          EXPECT_EQ(r->mods[0].phase, ModPhase::done)
              << "the error was not lost: the test shows nothing: " << r->mods[0].error.value_or("");
        }
      }
      OnDisk on(image, s.dir / "work", type.name);
      ASSERT_TRUE(on.ok()) << on.why();
      const fs::path placed = on.mods() / "@m" / "bad.bin";
      if (hold) {
        EXPECT_FALSE(fs::exists(placed)) << "a file whose bytes the disk failed is in place";
      } else {
        ASSERT_TRUE(fs::exists(placed));
        EXPECT_NE(tavro::test::read_file(placed), bad) << "the disk holds the bytes it failed to write";
      }
    }
  }
}

TEST(DiskThatFailsWrites, Ext4ReportsAWriteBackErrorOfAFileWaitingClosed) {
  a_write_back_error_while_waiting_closed(kExt4);
}
TEST(DiskThatFailsWrites, XfsReportsAWriteBackErrorOfAFileWaitingClosed) {
  a_write_back_error_while_waiting_closed(kXfs);
}

}  // namespace
}  // namespace tavro::sync
