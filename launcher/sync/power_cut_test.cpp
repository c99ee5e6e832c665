// A first sync on a disk that drops its unflushed writes: the engine (the
// benchmark's driver) syncs onto ext4 or XFS on a loop device over a disk
// whose cache loses, at a power cut, what no flush committed, all of it or
// some. The power is cut at many points of a first sync of many small files
// and of one of a few large files, with every file flushed by itself, with
// one commit per batch and with a flush of the whole file system: at a
// random write, right after a batch's renames, and right after them with
// the file system committed there (as it commits on its own every few
// seconds). After every cut the file system checks clean, every file in
// place holds its bytes, every file the sync held durably in place (a
// commit of its file system ended after its rename) is still there, no sync
// cache entry vouches for other bytes, and the next sync goes on from there
// and completes. With the flush or the batch's commit left out, a cut
// placed where it shows finds the fault.
//
// Needs root, FUSE and loop devices, and runs in a mount namespace of its
// own (so no mount outlives it); skips where those are missing.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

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
  // Mounted so that the file system commits only when asked to (a flush, a
  // sync of the machine) or when its journal runs short, not every few
  // seconds on its own: a commit the sync left out then shows whenever the
  // cut falls. ext4 commits every 5 s unless told; XFS forces its log every
  // 30 s, a setting of the whole machine (fs.xfs.xfssyncd_centisecs), left
  // as it is: each case mounts its file system afresh and is cut well
  // within that.
  std::string options;
};

// Made on 4 KiB sectors, as the loop device has them, and with all their
// tables written by the making rather than later by the kernel.
const FileSystemType kExt4{"ext4",
                          128ull << 20,
                          {"mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", "-E",
                           "lazy_itable_init=0,lazy_journal_init=0,nodiscard"},
                          {"e2fsck", "-f", "-n"},
                          "commit=3600"};
const FileSystemType kXfs{
    "xfs", 320ull << 20, {"mkfs.xfs", "-q", "-f", "-K", "-s", "size=4096"}, {"xfs_repair", "-n", "-f"}, ""};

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
  OnDisk(const fs::path& image, const fs::path& work, const std::string& type, const std::string& options = "") {
    fs::create_directories(work / "fuse");
    fs::create_directories(work / "fs");
    disk_ = ForgetfulDisk::serve(image, work / "fuse", why_);
    if (disk_) loop_ = LoopDevice::attach(disk_->file(), work, why_);
    if (loop_) mounted_ = Mounted::mount(loop_->path(), work / "fs", type, options, why_);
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

// Commits the file system that `dir` lies on, as it does on its own every
// few seconds (ext4's default) or when another program syncs: an fsync of a
// file made for it commits the journal's running transaction, every rename
// made before it included. Whether it ended.
bool commit_file_system(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool done = ::fsync(fd) == 0;
  ::close(fd);
  return done;
}

// Whether any disk block holding the bytes of `file` is among `blocks`. The
// file systems are made with blocks of the disk's size, from its start.
bool written_while(const fs::path& file, const std::set<std::uint64_t>& blocks) {
  if (blocks.empty()) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::uint32_t kExtents = 64;
  std::vector<std::uint64_t> space((sizeof(fiemap) + kExtents * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
  auto* map = reinterpret_cast<fiemap*>(space.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = kExtents;
  bool found = false;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (std::uint32_t i = 0; i < map->fm_mapped_extents && !found; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      for (std::uint64_t at = e.fe_physical; at < e.fe_physical + e.fe_length && !found; at += ForgetfulDisk::kBlock)
        found = blocks.contains(at / ForgetfulDisk::kBlock);
    }
  }
  ::close(fd);
  return found;
}

enum class Set { small_files, large_files };

// A fault of the flush, which the cuts must catch (the driver's knobs).
enum class Fault { none, flush_left_out, commit_left_out };

// What the sync told of its files (the driver's lines): which it renamed
// into place, in order, and how many of those it holds durably in place. A
// file is held once a commit of its file system has ended after its rename
// ("committed", on the whole-file-system and one-commit ways: the next
// batch's flush), or once the sync has ended done. Until then a cut may
// lose it: the rename is in the journal's running transaction only. A mod
// told done has its sync cache saved ("saved": its save commits the file
// system after the cache's own rename): the cache is there, whole, and so
// is every file of the mod.
struct Told {
  std::vector<fs::path> placed;
  std::size_t held = 0;  // the first `held` of `placed`
  bool done = false;     // the sync ended done
  std::size_t listing = 0;  // paths of a "placed" line still to come
  std::vector<std::string> saved;  // the mod folders whose caches it saved

  // Takes one line; whether a batch's renames have just been told whole.
  // `way`: the way every batch must go (none: any way).
  bool take(const std::string& line, const std::string* way) {
    if (listing > 0) {
      placed.push_back(line);
      return --listing == 0;
    }
    if (line.rfind("placed ", 0) == 0) {
      listing = std::stoul(line.substr(7));
      return listing == 0;
    }
    if (line == "committed") held = placed.size();
    if (line.rfind("saved ", 0) == 0) saved.push_back(line.substr(6));
    if (line.rfind("phase done ", 0) == 0) {
      done = true;
      held = placed.size();
    }
    if (way && line.rfind("flushed ", 0) == 0) {
      EXPECT_EQ(line.rfind("flushed " + *way + " ", 0), 0u) << line;
    }
    return false;
  }
};

// Where a sync is cut.
enum class CutAt {
  a_write,      // the disk's write number `write` of the sync
  the_renames,  // right after a batch's renames, once `placed` files (and a held one, when asked) were
  the_renames_committed,  // the same, the file system committed there
  a_cache_saved,          // right after a mod's sync cache was saved
};

struct Cut {
  CutAt at = CutAt::a_write;
  std::uint64_t write = 0;
  std::size_t placed = 1;
  bool held = false;  // the_renames: wait for a file held in place
  double keep = 0;    // the chance of each unflushed block to be kept
  std::uint32_t seed = 0;

  std::string text() const {
    std::ostringstream out;
    if (at == CutAt::a_write) out << "a cut at write " << write << " of the sync";
    else if (at == CutAt::a_cache_saved) out << "a cut right after a mod's sync cache was saved";
    else out << "a cut after the renames of a batch, once " << placed << " or more files were placed"
             << (at == CutAt::the_renames_committed ? ", the file system committed there" : "");
    out << ", keeping " << keep << " of the unflushed blocks";
    return out.str();
  }
};

// What a cut left, as the next mount finds it.
struct Found {
  std::size_t in_place = 0;
  std::size_t wrong = 0;  // in place with other bytes than their manifest's
  std::size_t lost = 0;   // held in place by the sync, and not in place
  // Placed by the sync, and neither in place nor whole in its partial file
  // (a lost rename leaves the partial file, flushed before it).
  std::size_t gone = 0;
  // Not in place, and whole and right in their partial files: the next
  // sync must put them in place without fetching them again.
  std::size_t whole_parts = 0;
  // Mods told saved whose sync cache is not there, whole, listing every
  // file, or whose files are not all in place.
  std::size_t unsaved = 0;
  bool ended_first = false;  // the sync ended before the cut, which came at its end
  // What reached the disk from the sync's start to the cut (before a commit
  // the test made): the sync's own and whatever else (a sync of the whole
  // machine, the file system's own commits, the kernel writing back).
  std::uint64_t writes = 0, flushes = 0;
  // The disk blocks written while the test committed the file system, the
  // driver stopped: the commit's own (its journal) and whatever else wrote
  // meanwhile.
  std::set<std::uint64_t> written_while_committing;
  // Files in place whose bytes were written then: the commit writes none
  // (it records sizes and names, not the bytes of files never written
  // back), and the driver was stopped, so something else wrote them back.
  std::size_t written_by_others = 0;
};

struct PowerCuts {
  const FileSystemType& type;
  std::string way;  // the driver's --flush
  Fault fault = Fault::none;
  tavro::test::FakeCommunity fake;
  std::string token = fake.add_token();
  tavro::test::TempDir dir;
  fs::path image = dir / "disk.img";
  std::mt19937 rng;
  std::vector<ServedMod> mods;
  // The requests of the files the last cut left whole in their partial
  // files (not in place): the next sync asks for none of them.
  std::vector<std::string> whole_parts;

  PowerCuts(const FileSystemType& t, std::string w, Fault f) : type(t), way(std::move(w)), fault(f) {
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

  std::size_t files() const {
    std::size_t n = 0;
    for (const ServedMod& mod : mods) n += mod.files.size();
    return n;
  }

  std::vector<std::string> args(const fs::path& mods_dir) const {
    // At most 8 fetched files wait with their descriptor open: the others
    // wait by name, opened again for their flush.
    std::vector<std::string> out{TAVRO_SYNC_DRIVER, "--url", fake.base_url(), "--token", token, "--server", "1",
                                 "--mods", mods_dir.string(), "--streams", "4", "--flush", way, "--descriptors", "8",
                                 "--show-flushes", "--wait-after-placed"};
    if (fault == Fault::flush_left_out) out.push_back("--leave-out-flush");
    if (fault == Fault::commit_left_out) out.push_back("--leave-out-commit");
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

  std::unique_ptr<OnDisk> mount() {
    return std::make_unique<OnDisk>(image, dir / "work", type.name, type.options);
  }

  // The file system, unmounted, holds together.
  void check_file_system(const std::string& when) {
    std::vector<std::string> check = type.check;
    check.push_back(image.string());
    Ran checked = run_program(check);
    EXPECT_EQ(checked.status, 0) << when << ": " << checked.output;
  }

  // Runs the driver on the mounted file system until it ends or `cut` comes
  // (none: until it ends). What it told and what reached the disk meanwhile
  // go to `told` and `found`.
  void sync(OnDisk& on, const Cut* cut, Told& told, Found& found) {
    const ForgetfulDisk::Counts start = on.disk().counts();
    if (cut && cut->at == CutAt::a_write) on.disk().cut_after(start.writes + cut->write, cut->keep, cut->seed);
    fake.clear_requests();
    Driver driver(args(on.mods()));
    std::string last;
    // Every batch of a sync that is not cut goes the way asked for. Once the
    // disk fails, the file system may too: the way a batch takes then is
    // the one for a file system the flusher cannot tell.
    auto take = [&](const std::string& line) {
      if (told.listing == 0) last = line;
      return told.take(line, cut ? nullptr : &way);
    };
    bool stopped = false;
    while (!on.disk().cut()) {
      auto line = driver.line(50);
      if (!line) {
        if (driver.ended()) break;
        continue;
      }
      // After telling a batch's renames the driver waits for the test, so
      // the cut comes right after them however late a loaded machine lets
      // the test read: never after the sync's end, or a mod's (whose end
      // commits the file system). A cache's save is cut as soon as it is
      // read (after the last batch the driver may have ended first: then it
      // is cut at its end).
      const std::size_t saved = told.saved.size();
      const bool renamed = take(*line);
      const bool at_renames = cut && (cut->at == CutAt::the_renames || cut->at == CutAt::the_renames_committed) &&
                              renamed && told.placed.size() >= cut->placed && (!cut->held || told.held > 0);
      if (at_renames || (cut && cut->at == CutAt::a_cache_saved && told.saved.size() > saved)) {
        // Nothing the driver does from here on reaches the disk before the
        // cut.
        stopped = driver.stop();
        while (auto more = driver.line(0)) take(*more);
        break;
      }
      if (renamed) driver.go_on();
    }
    // What reached the disk up to the cut, or up to the test's commit when
    // it makes one (no write nor flush counts once the power is cut).
    ForgetfulDisk::Counts reached = on.disk().counts();
    if (stopped) {
      if (cut->at == CutAt::the_renames_committed) {
        ASSERT_TRUE(commit_file_system(on.mods())) << "the test's commit failed";
        told.held = told.placed.size();
        on.disk().cut_after(0, cut->keep, cut->seed);
        found.written_while_committing = on.disk().written_since(reached.writes);
      } else {
        on.disk().cut_after(0, cut->keep, cut->seed);
        reached = on.disk().counts();
      }
    }
    found.writes = reached.writes - start.writes;
    found.flushes = reached.flushes - start.flushes;
    const bool cut_first = on.disk().cut();
    driver.kill(SIGKILL);
    const int status = driver.wait();
    // What it told before it ended: after a cut, no flush of the disk ends
    // well, so nothing told held after the cut was held by a flush after it.
    while (auto more = driver.line(1000)) take(*more);
    found.ended_first = !cut_first && WIFEXITED(status) && WEXITSTATUS(status) == 0 && told.done;
    for (const std::string& route : std::exchange(whole_parts, {}))
      EXPECT_EQ(fake.count(route), 0u) << route << " was asked for again, though its partial file was whole";
    if (!cut_first && cut) {
      EXPECT_TRUE(found.ended_first) << "the sync failed: " << last;
    }
  }

  // How many writes a whole first sync makes on the disk.
  std::uint64_t writes_of_a_first_sync() {
    make();
    auto on = mount();
    EXPECT_TRUE(on->ok()) << on->why();
    if (!on->ok()) return 0;
    const std::uint64_t before = on->disk().counts().writes;
    Told told;
    Found found;
    sync(*on, nullptr, told, found);
    EXPECT_TRUE(found.ended_first) << "the first sync did not end done";
    EXPECT_EQ(told.placed.size(), files()) << "the driver told of other files than the sync placed";
    return on->disk().counts().writes - before;
  }

  // What a cut may leave, looked at on the file system as its next mount
  // finds it: the files in place that hold other bytes than their manifest's
  // (none may), the files the sync held in place that are not (none may
  // be), the files it placed that are neither in place nor whole in their
  // partial files (none may be: the next sync would fetch them again), the
  // files whole in their partial files (the next sync must not fetch them
  // again: see sync()), and any sync cache entry that matches its file
  // vouching for other bytes (a failure).
  void look(const fs::path& mods_dir, const Told& told, Found& found) {
    std::atomic<bool> never{false};
    std::set<fs::path> placed(told.placed.begin(), told.placed.end());
    for (const ServedMod& mod : mods) {
      const fs::path folder = mods_dir / mod.folder;
      for (const auto& [path, bytes] : mod.files) {
        if (!fs::exists(folder / path)) {
          const bool whole = tavro::test::read_file(part_path(folder / path)) == bytes;
          if (placed.contains(folder / path) && !whole) ++found.gone;
          if (whole && fs::exists(part_path(folder / path))) {
            ++found.whole_parts;
            whole_parts.push_back("/mods/" + std::to_string(mod.id) + "/files/" + path);
          }
          continue;
        }
        ++found.in_place;
        if (tavro::test::read_file(folder / path) != bytes) ++found.wrong;
        else if (written_while(folder / path, found.written_while_committing)) ++found.written_by_others;
      }
      for (const auto& [path, entry] : read_local_cache(folder).files) {
        auto attr = file_attr(folder / path);
        if (attr && entry_matches(entry, attr->size, attr->mtime)) {
          EXPECT_TRUE(same_digest(*sha256_file(folder / path, never), entry.sha256))
              << mod.folder << "/" << path << " is vouched for by its cache with other bytes";
        }
      }
    }
    for (std::size_t i = 0; i < told.held; ++i)
      if (!fs::exists(told.placed[i])) ++found.lost;
    for (const std::string& folder : told.saved) {
      const auto mod = std::find_if(mods.begin(), mods.end(), [&](const ServedMod& m) { return m.folder == folder; });
      ASSERT_NE(mod, mods.end()) << folder;
      const LocalCache cache = read_local_cache(mods_dir / folder);
      const bool every_file = std::all_of(mod->files.begin(), mod->files.end(), [&](const auto& file) {
        return tavro::test::read_file(mods_dir / folder / file.first) == file.second;
      });
      if (cache.version != mod->version || cache.files.size() != mod->files.size() || !every_file) {
        ADD_FAILURE() << "the cache of " << folder << " was told saved: it holds " << cache.files.size()
                      << " files of version \"" << cache.version << "\""
                      << (every_file ? "" : ", and not every file of the mod is in place");
        ++found.unsaved;
      }
    }
  }

  // One sync cut as `cut` says (at its end, when it ends first), then what
  // the next mount finds, then the file system checked.
  Found cut_once(const Cut& cut) {
    Found found;
    Told told;
    {
      auto on = mount();
      EXPECT_TRUE(on->ok()) << on->why();
      if (!on->ok()) return found;
      sync(*on, &cut, told, found);
      on->disk().cut_after(0, cut.keep, cut.seed);  // at its end, when it ended first
    }
    const std::string when = "after " + (found.ended_first ? "a cut at the sync's end" : cut.text());
    {
      auto on = mount();
      EXPECT_TRUE(on->ok()) << when << ": " << on->why();
      if (!on->ok()) return found;
      look(on->mods(), told, found);
      std::cout << when << ": " << found.in_place << " files in place, " << found.wrong << " wrong; " << told.held
                << " of " << told.placed.size() << " placed held by the sync, " << found.lost << " of them lost, "
                << found.gone << " placed neither in place nor whole in their partial files, "
                << found.whole_parts << " whole in their partial files, " << found.unsaved
                << " sync caches told saved not there (" 
                << found.writes << " writes and " << found.flushes << " flushes before the cut)\n";
    }
    check_file_system(when);
    return found;
  }

  // The sync that follows the cuts completes: every file right, no partial
  // file left, the file system whole.
  void finish() {
    {
      auto on = mount();
      ASSERT_TRUE(on->ok()) << on->why();
      Told told;
      Found found;
      sync(*on, nullptr, told, found);
      EXPECT_TRUE(found.ended_first) << "the last sync did not end done";
      for (const ServedMod& mod : mods)
        for (const auto& [path, bytes] : mod.files)
          EXPECT_EQ(tavro::test::read_file(on->mods() / mod.folder / path), bytes) << mod.folder << "/" << path;
      for (const auto& e : fs::recursive_directory_iterator(on->mods()))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
    check_file_system("after the last sync");
  }
};

// Rounds of a first sync cut at random points, each going on from what the
// cut before left, until one ends before its cut; then the sync completes.
// The rounds take each place of the cut in turn, keeping none of the
// unflushed blocks or a random share.
void keeps_what_it_placed(const FileSystemType& type, const char* way) {
  if (auto why = unavailable(type)) GTEST_SKIP() << "no power cuts here: " << *why;
  for (Set set : {Set::small_files, Set::large_files}) {
    SCOPED_TRACE(set == Set::small_files ? "many small files" : "a few large files");
    PowerCuts p(type, way, Fault::none);
    p.serve(set);
    const std::uint64_t writes = p.writes_of_a_first_sync();
    ASSERT_GT(writes, 0u);
    p.make();
    for (int round = 0; round < 8; ++round) {
      Cut cut;
      cut.at = static_cast<CutAt>(round % 4);
      cut.write = p.random(1, writes);
      cut.placed = p.random(1, p.files());
      cut.keep = round % 2 == 0 ? 0.0 : std::uniform_real_distribution<double>(0.2, 0.9)(p.rng);
      cut.seed = static_cast<std::uint32_t>(p.rng());
      const Found found = p.cut_once(cut);
      EXPECT_EQ(found.wrong, 0u) << "files in place with wrong bytes";
      EXPECT_EQ(found.lost, 0u) << "files the sync held in place are gone";
      EXPECT_EQ(found.gone, 0u) << "files the sync placed are neither in place nor in their partial files";
      EXPECT_EQ(found.unsaved, 0u) << "sync caches told saved are not there";
      if (found.ended_first) {
        EXPECT_EQ(found.in_place, p.files()) << "the sync ended done without every file in place";
        break;
      }
    }
    p.finish();
  }
}

TEST(DiskThatDropsUnflushedWrites, Ext4FileByFileKeepsNoWrongByteInPlace) {
  keeps_what_it_placed(kExt4, "each");
}
TEST(DiskThatDropsUnflushedWrites, Ext4OneCommitPerBatchKeepsNoWrongByteInPlace) {
  keeps_what_it_placed(kExt4, "batch");
}
TEST(DiskThatDropsUnflushedWrites, Ext4WholeFileSystemKeepsNoWrongByteInPlace) {
  keeps_what_it_placed(kExt4, "whole");
}
TEST(DiskThatDropsUnflushedWrites, XfsFileByFileKeepsNoWrongByteInPlace) {
  keeps_what_it_placed(kXfs, "each");
}
TEST(DiskThatDropsUnflushedWrites, XfsOneCommitPerBatchKeepsNoWrongByteInPlace) {
  keeps_what_it_placed(kXfs, "batch");
}
TEST(DiskThatDropsUnflushedWrites, XfsWholeFileSystemKeepsNoWrongByteInPlace) {
  keeps_what_it_placed(kXfs, "whole");
}

// The same cuts with a fault in the flush, each cut placed where its fault
// shows: with the flush left out (files moved into place with their bytes
// in the page cache only), right after a batch's renames with the file
// system committed there, which finds files in place with wrong bytes; with
// only the batch's commit left out, right after the renames of the batch
// that followed, which finds gone the files the sync held in place. So the
// tests above would catch either. Where something besides the sync reached
// the disk before the cut (another program's sync of the whole machine, the
// file system's own commit, the kernel writing back), also while the test
// committed the file system (the bytes of files in place written then), and
// the fault did not show, that did what the fault left out: the case is
// tried again, and skipped when every try was spoilt so.
void a_fault_shows(const FileSystemType& type, Fault fault) {
  if (auto why = unavailable(type)) GTEST_SKIP() << "no power cuts here: " << *why;
  constexpr int kTries = 5;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    PowerCuts p(type, "batch", fault);
    p.serve(Set::small_files);
    p.make();
    Cut cut;
    if (fault == Fault::flush_left_out) {
      cut.at = CutAt::the_renames_committed;
      cut.placed = 20;
    } else {
      cut.at = CutAt::the_renames;
      cut.held = true;
    }
    cut.seed = static_cast<std::uint32_t>(p.rng());
    const Found found = p.cut_once(cut);
    ASSERT_FALSE(found.ended_first) << "the sync ended before the cut";
    if (fault == Fault::flush_left_out ? found.wrong > 0 : found.lost > 0) return;
    // Before a mod ends, the sync with the flush left out writes nothing to
    // the disk, and with the commit left out flushes nothing; while the test
    // commits, the driver is stopped.
    const bool spoilt = found.flushes > 0 || (fault == Fault::flush_left_out && found.writes > 0) ||
                        found.written_by_others > 0;
    ASSERT_TRUE(spoilt) << "the cut found no fault, and nothing but the sync reached the disk";
    std::cout << "try " << attempt << " spoilt: " << found.writes << " writes and " << found.flushes
              << " flushes reached the disk before the cut, and the bytes of " << found.written_by_others
              << " files in place while the test committed\n";
  }
  GTEST_SKIP() << "in each of " << kTries << " tries, something besides the sync (another program's sync of the "
               << "whole machine, say) flushed the disk before the cut, doing what the fault left out";
}

TEST(DiskThatDropsUnflushedWrites, Ext4WithTheFlushLeftOutLeavesWrongBytesInPlace) {
  a_fault_shows(kExt4, Fault::flush_left_out);
}
TEST(DiskThatDropsUnflushedWrites, XfsWithTheFlushLeftOutLeavesWrongBytesInPlace) {
  a_fault_shows(kXfs, Fault::flush_left_out);
}
TEST(DiskThatDropsUnflushedWrites, Ext4WithTheCommitLeftOutLosesWhatItHeldInPlace) {
  a_fault_shows(kExt4, Fault::commit_left_out);
}
TEST(DiskThatDropsUnflushedWrites, XfsWithTheCommitLeftOutLosesWhatItHeldInPlace) {
  a_fault_shows(kXfs, Fault::commit_left_out);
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

// One mod (its folder "@m") served, and a new file system of `type` made
// in an image for it, onto which a sync runs with the disk failing the
// writes of every block that begins with kFailMe.
struct OnAFailingDisk {
  const FileSystemType& type;
  test::ServiceFixture s;
  service::Server server;
  fs::path image = s.dir / "disk.img";

  OnAFailingDisk(const FileSystemType& t, std::map<std::string, std::string> files) : type(t) {
    s.fake.add_mod(ServedMod{1, "Mod", "@m", "1", std::move(files)});
    server.id = 1;
    server.mods.push_back(service::ServerMod{1, "Mod", "@m", 0, true, std::nullopt, "1"});
    fs::resize_file(s.dir.write("disk.img", ""), type.size);
    std::vector<std::string> make = type.make;
    make.push_back(image.string());
    Ran made = run_program(make);
    EXPECT_EQ(made.status, 0) << made.output;
  }
  std::unique_ptr<OnDisk> mount() { return std::make_unique<OnDisk>(image, s.dir / "work", type.name, type.options); }
  // A sync on one stream, every fetched file waiting by name, its flush as
  // `steps` say.
  Result<SyncProgress> sync(OnDisk& on, FlushSteps steps) {
    on.disk().fail_writes_of(kFailMe);
    core::SyncContext context{on.mods(), {}, false};
    core::SyncControl flags;
    steps.descriptors = 0;
    SyncRun run{*s.service, context, false, StreamMode{StreamMode::Kind::fixed, 1}, flags, s.timing, steps};
    return sync_server(run, server, [](const SyncProgress&) {});
  }
};

void a_write_back_error_while_waiting_closed(const FileSystemType& type) {
  if (auto why = unavailable(type)) GTEST_SKIP() << "no failing disk here: " << *why;
  for (FlushWay way : {FlushWay::batch, FlushWay::whole, FlushWay::each}) {
    for (bool hold : {true, false}) {
      const char* way_name = way == FlushWay::batch ? "batch" : way == FlushWay::whole ? "whole" : "each";
      SCOPED_TRACE(std::string(way_name) + (hold ? ", the inode held" : ", the hold left out"));
      const std::string bad = failing_bytes(16, 7);
      OnAFailingDisk d(type, {{"bad.bin", bad}});
      {
        auto on = d.mount();
        ASSERT_TRUE(on->ok()) << on->why();
        const fs::path mods = on->mods();
        FlushSteps steps;
        steps.way = way;
        steps.leave_out_hold = !hold;
        steps.taken = [&](FlushWay, std::size_t) {
          int root = ::open(mods.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ASSERT_GE(root, 0);
          ::syncfs(root);  // fails: the file system's own error, not the file's
          ::close(root);
          drop_inode_unless_held(mods / "@m" / "bad.bin.part");
        };
        auto r = d.sync(*on, steps);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_GT(on->disk().counts().failed_writes, 0u) << "the disk failed no write";
        if (hold) {
          EXPECT_EQ(r->mods[0].phase, ModPhase::failed);
          EXPECT_EQ(r->mods[0].error.value_or(""),
                    "the downloaded file bad.bin couldn't be written to the disk: Input/output error (os error 5)");
        } else {
          EXPECT_EQ(r->mods[0].phase, ModPhase::done)
              << "the error was not lost: the test shows nothing: " << r->mods[0].error.value_or("");
        }
      }
      auto on = d.mount();
      ASSERT_TRUE(on->ok()) << on->why();
      const fs::path placed = on->mods() / "@m" / "bad.bin";
      if (hold) {
        EXPECT_FALSE(fs::exists(placed)) << "a file whose bytes the disk failed is in place";
      } else {
        ASSERT_TRUE(fs::exists(placed));
        EXPECT_NE(tavro::test::read_file(placed), bad) << "the disk holds the bytes it failed to write";
      }
    }
  }
}

// Another program opens a fetched file while it waits closed and flushes
// it (and its file system): the disk fails the file's writes, and that
// program is told, first, of the error, which Linux then tells nobody else.
// The sync's own flush reports nothing; the file's bytes are checked on the
// disk after its flush, and it fails, nothing wrong in place. A file the
// other program only read, once it came whole, is checked too, and put in
// place. (Once bad.bin fails, its mod starts no download more: where
// read.bin had not come whole by then, a loaded machine's order, the try
// shows nothing of it and is made again.)
void another_program_took_the_error(const FileSystemType& type) {
  if (auto why = unavailable(type)) GTEST_SKIP() << "no failing disk here: " << *why;
  for (FlushWay way : {FlushWay::batch, FlushWay::whole, FlushWay::each}) {
    const char* way_name = way == FlushWay::batch ? "batch" : way == FlushWay::whole ? "whole" : "each";
    SCOPED_TRACE(way_name);
    const std::string good = test::bytes_of(16 * ForgetfulDisk::kBlock, 8);
    constexpr int kTries = 10;
    for (int attempt = 1;; ++attempt) {
      ASSERT_LE(attempt, kTries) << "read.bin never came whole before bad.bin failed its mod";
      OnAFailingDisk d(type, {{"bad.bin", failing_bytes(16, 7)}, {"read.bin", good}});
      bool read = false;
      {
        auto on = d.mount();
        ASSERT_TRUE(on->ok()) << on->why();
        const fs::path mods = on->mods();
        FlushSteps steps;
        steps.way = way;
        bool told = false;
        steps.taken = [&](FlushWay, std::size_t) {
          for (const char* name : {"bad.bin.part", "read.bin.part"}) {
            // (Each batch's: the file of a batch before may be moved meanwhile.)
            const fs::path part = mods / "@m" / name;
            const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) continue;
            ASSERT_GE(fd, 0) << part;
            if (name == std::string_view("bad.bin.part")) {
              told = told || ::fdatasync(fd) != 0;
              ::syncfs(fd);
            } else if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(good.size())) {
              // Read once all its bytes came (it may still be on its way).
              char byte;
              EXPECT_EQ(::read(fd, &byte, 1), 1);
              read = true;
            }
            ::close(fd);
          }
        };
        auto r = d.sync(*on, steps);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_TRUE(told) << "the other program's flush was told of no error: the test shows nothing";
        EXPECT_EQ(r->mods[0].phase, ModPhase::failed);
        EXPECT_EQ(r->mods[0].error.value_or(""),
                  "the downloaded file bad.bin couldn't be written to the disk: the disk holds other bytes than "
                  "were written to it");
        if (read) {
          EXPECT_EQ(r->mods[0].files_done, 1u);
        }
      }
      auto on = d.mount();
      ASSERT_TRUE(on->ok()) << on->why();
      EXPECT_FALSE(fs::exists(on->mods() / "@m" / "bad.bin")) << "a file whose bytes the disk failed is in place";
      if (!read) {
        EXPECT_FALSE(fs::exists(on->mods() / "@m" / "read.bin")) << "a file the sync never fetched is in place";
        continue;
      }
      EXPECT_EQ(tavro::test::read_file(on->mods() / "@m" / "read.bin"), good);
      break;
    }
  }
}

TEST(DiskThatFailsWrites, Ext4ReportsAWriteBackErrorOfAFileWaitingClosed) {
  a_write_back_error_while_waiting_closed(kExt4);
}
TEST(DiskThatFailsWrites, XfsReportsAWriteBackErrorOfAFileWaitingClosed) {
  a_write_back_error_while_waiting_closed(kXfs);
}
TEST(DiskThatFailsWrites, Ext4ChecksAFileAnotherProgramFlushedWhileItWaitedClosed) {
  another_program_took_the_error(kExt4);
}
TEST(DiskThatFailsWrites, XfsChecksAFileAnotherProgramFlushedWhileItWaitedClosed) {
  another_program_took_the_error(kXfs);
}

}  // namespace
}  // namespace tavro::sync
