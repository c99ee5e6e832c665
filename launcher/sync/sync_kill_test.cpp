// The sync engine in a child process (the benchmark's driver) is ended at
// random moments, by a kill or by the signals a crash ends the launcher with,
// and started again; in the end every file holds the manifest's bytes and no
// partial file is left. After every end, no file in place is wrong and no
// cache entry vouches for wrong bytes, and the next run asks for each file
// whose partial file holds bytes from where those end, never whole again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "launcher/sync/compare.h"
#include "launcher/sync/driver_process.h"
#include "launcher/sync/sync_fixture.h"

namespace tavro::sync {
namespace {

using tavro::test::Fault;
using test::Driver;
using tavro::test::ServedMod;

// A community serving one server's mods, and a mods folder that the driver
// syncs, is killed in and run again.
struct KillFixture {
  tavro::test::FakeCommunity fake;
  std::string token = fake.add_token();
  tavro::test::TempDir dir;
  std::mt19937 rng;
  std::vector<ServedMod> mods;

  KillFixture() {
    std::random_device seed_source;
    unsigned seed = seed_source();
    rng.seed(seed);
    std::cout << "seed " << seed << "\n";
  }

  std::size_t random_size(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
  }
  void serve() {
    test::serve_one_server(fake, mods, "Kill test");
  }
  std::vector<std::string> args(int streams) const {
    return {TAVRO_SYNC_DRIVER, "--url", fake.base_url(), "--token",  token,
            "--server",        "1",     "--mods",        dir.path().string(),
            "--streams",       std::to_string(streams),  "--progress"};
  }
  // The same, noting every file the run asks for, with the offset, in `trace`.
  std::vector<std::string> args(int streams, const fs::path& trace) const {
    std::vector<std::string> out = args(streams);
    out.insert(out.end(), {"--trace", trace.string()});
    return out;
  }

  // Runs the driver and kills it once `share` of the bytes to fetch have
  // arrived (0: at its first record, in the check); false when it ended
  // before that.
  bool kill_at(const std::vector<std::string>& args, double share) {
    Driver d(args);
    while (auto l = d.line()) {
      unsigned long long done = 0, total = 0;
      if (std::sscanf(l->c_str(), "progress %llu %llu", &done, &total) != 2) continue;
      if (share == 0 || (total > 0 && done >= share * total)) {
        d.kill(SIGKILL);
        d.wait();
        return true;
      }
    }
    return false;
  }

  // What a crash may leave: every file in place holds its manifest bytes,
  // and no cache entry that still matches its file vouches for other bytes.
  // Gives the files in place ("<mod id>/<path>", as the file routes name them).
  std::set<std::string> check_in_place() {
    std::set<std::string> in_place;
    std::atomic<bool> never{false};
    for (const ServedMod& mod : mods) {
      fs::path folder = dir / mod.folder;
      for (const auto& [path, bytes] : mod.files) {
        if (!fs::exists(folder / path)) continue;
        EXPECT_EQ(tavro::test::read_file(folder / path), bytes) << mod.folder << "/" << path;
        in_place.insert(std::to_string(mod.id) + "/" + path);
      }
      for (const auto& [path, entry] : read_local_cache(folder).files) {
        auto attr = file_attr(folder / path);
        if (attr && entry_matches(entry, attr->size, attr->mtime)) {
          EXPECT_TRUE(same_digest(*sha256_file(folder / path, never), entry.sha256)) << path;
        }
      }
    }
    return in_place;
  }

  // The files asked for since the last clear_requests(), as check_in_place
  // names them.
  std::set<std::string> asked_for() {
    std::set<std::string> out;
    for (const auto& r : fake.requests("/mods/*"))
      if (auto at = r.route.find("/files/"); at != std::string::npos)
        out.insert(r.route.substr(6, r.route.find('/', 6) - 6) + "/" + r.route.substr(at + 7));
    return out;
  }

  // A last run without faults finishes the sync: every file right, no
  // partial file left.
  void finish(const std::vector<std::string>& args) {
    fake.clear_faults();
    Driver last(args);
    std::string final_line;
    while (auto l = last.line()) final_line = *l;
    int status = last.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << final_line;
    EXPECT_EQ(final_line.rfind("phase done ", 0), 0u) << final_line;
    for (const ServedMod& mod : mods)
      for (const auto& [path, bytes] : mod.files)
        EXPECT_EQ(tavro::test::read_file(dir / mod.folder / path), bytes) << mod.folder << "/" << path;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
};

TEST(SyncKill, KilledAtRandomMomentsResumesAndFinishes) {
  KillFixture f;
  for (int m = 1; m <= 3; ++m) {
    ServedMod mod{m, "Mod", "@m" + std::to_string(m), "1", {}};
    for (int i = 0; i < 5; ++i)
      mod.files["addons/f" + std::to_string(i) + ".pbo"] = test::bytes_of(f.random_size(20'000, 400'000), f.rng());
    f.mods.push_back(std::move(mod));
  }
  f.serve();
  // Every file of more than 150,000 bytes pauses there, past two whole
  // 64 KiB write blocks, so the kills land in the middle of files that have
  // bytes in their partial files.
  Fault slow = Fault::stalled(150'000);
  slow.stall_for = milliseconds(120);
  for (const ServedMod& mod : f.mods) f.fake.fault("/mods/" + std::to_string(mod.id) + "/files/*", slow);

  tavro::test::TempDir traces;
  auto args = [&](int run) { return f.args(3, traces / std::to_string(run)); };
  // "<mod id>/<path>" -> the bytes its partial file holds, for those that hold any.
  auto partial_files = [&] {
    std::map<std::string, std::uintmax_t> found;
    for (const ServedMod& mod : f.mods) {
      for (const auto& [path, bytes] : mod.files) {
        std::error_code ec;
        auto size = fs::file_size(f.dir / mod.folder / (path + ".part"), ec);
        if (!ec && size > 0) found[std::to_string(mod.id) + "/" + path] = size;
      }
    }
    return found;
  };
  // The partial files the last run left.
  std::map<std::string, std::uintmax_t> kept;
  auto check_resumed = [&](int run) {
    std::istringstream trace(tavro::test::read_file(traces / std::to_string(run)));
    std::set<std::string> asked;
    std::string tag, key;
    std::uintmax_t offset = 0;
    std::string line;
    while (std::getline(trace, line)) {
      std::istringstream fields(line);
      // The run's first request of a file; later ones are its retries.
      if (!(fields >> tag >> key >> offset) || tag != "Q" || !asked.insert(key).second) continue;
      if (auto k = kept.find(key); k != kept.end()) {
        EXPECT_EQ(offset, k->second) << key << " in run " << run;
      }
    }
  };

  // A plain kill; GLib's fatal error (WebKit ends the launcher with one when a
  // web process dies at its start); an abort.
  const int endings[] = {SIGKILL, SIGTRAP, SIGABRT};
  int run = 0;
  for (; run < 6; ++run) {
    Driver d(args(run));
    // The first end lands in the check; the others once a random share of
    // the bytes has arrived (the check's records have no total yet) and a
    // partial file holds some.
    double share = run == 0 ? 0 : std::uniform_real_distribution<double>(0.05, 0.7)(f.rng);
    bool ended = true;
    while (auto l = d.line()) {
      unsigned long long done = 0, total = 0;
      if (std::sscanf(l->c_str(), "progress %llu %llu", &done, &total) == 2 &&
          (run == 0 || (total > 0 && done >= share * total && !partial_files().empty()))) {
        ended = false;
        break;
      }
    }
    if (ended) {  // the sync was done first
      check_resumed(run++);
      kept = partial_files();
      break;
    }
    const int signal = endings[run % std::size(endings)];
    SCOPED_TRACE("ended by signal " + std::to_string(signal));
    d.kill(signal);
    int status = d.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    f.check_in_place();
    check_resumed(run);
    kept = partial_files();
  }

  f.finish(args(run));
  check_resumed(run);
}

// A first sync of one mod of many small files, whose files are put in place
// in batches, killed again and again: whatever is in place after a kill is
// right, and no later run asks for it again.
TEST(SyncKill, AManyFileFirstSyncKeepsWhatIsInPlace) {
  KillFixture f;
  ServedMod mod{1, "Many", "@many", "1", {}};
  for (int i = 0; i < 1500; ++i)
    mod.files["addons/d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".bin"] =
        test::bytes_of(f.random_size(1, 4000), f.rng());
  f.mods.push_back(std::move(mod));
  f.serve();
  // A moment per file, so that a run takes long enough to be cut anywhere.
  f.fake.fault("/mods/1/files/*", Fault::delayed(milliseconds(2)));

  std::set<std::string> kept;
  for (int round = 0; round < 5; ++round) {
    f.fake.clear_requests();
    double share = std::uniform_real_distribution<double>(0.05, 0.5)(f.rng);
    bool killed = f.kill_at(f.args(4), share);
    for (const std::string& file : f.asked_for()) EXPECT_FALSE(kept.contains(file)) << "asked again for " << file;
    if (!killed) break;
    std::set<std::string> now = f.check_in_place();
    for (const std::string& file : kept) EXPECT_TRUE(now.contains(file)) << file << " is gone";
    kept = std::move(now);
  }
  f.fake.clear_requests();
  f.finish(f.args(4));
  for (const std::string& file : f.asked_for()) EXPECT_FALSE(kept.contains(file)) << "asked again for " << file;
}

}  // namespace
}  // namespace tavro::sync
