// The sync engine in a child process (the benchmark's driver) is ended at
// random moments, by a kill or by the signals a crash ends the launcher with,
// and started again; in the end every file holds the manifest's bytes and no
// partial file is left. After every end, no file in place is wrong and no
// cache entry vouches for wrong bytes, and the next run asks for each file
// whose partial file holds bytes from where those end, never whole again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "launcher/sync/compare.h"
#include "launcher/sync/sync_fixture.h"

extern char** environ;

namespace tavro::sync {
namespace {

using tavro::test::Fault;
using tavro::test::ServedMod;

class Driver {
 public:
  explicit Driver(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A crash's signal would write a core file of it.
    rlimit no_core{0, 0};
    ::prlimit(pid_, RLIMIT_CORE, &no_core, nullptr);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }

  // The next line of output, or none at its end (or after ten quiet seconds).
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill(int signal) { ::kill(pid_, signal); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(SyncKill, KilledAtRandomMomentsResumesAndFinishes) {
  tavro::test::FakeCommunity fake;
  std::string token = fake.add_token();
  tavro::test::TempDir dir;
  std::random_device seed_source;
  unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // Every file of more than 150,000 bytes pauses there, past two whole
  // 64 KiB write blocks, so the kills land in the middle of files that have
  // bytes in their partial files.
  Fault slow = Fault::stalled(150'000);
  slow.stall_for = milliseconds(120);

  std::map<std::string, std::string> expected;  // folder/path -> bytes
  service::ServersResp servers{"Kill test", {}, {}, {}, {}};
  service::Server server;
  server.id = 1;
  server.host = "127.0.0.1";
  server.state = "online";
  for (int m = 1; m <= 3; ++m) {
    ServedMod mod{m, "Mod", "@m" + std::to_string(m), "1", {}};
    for (int i = 0; i < 5; ++i) {
      std::string path = "addons/f" + std::to_string(i) + ".pbo";
      mod.files[path] = test::bytes_of(std::uniform_int_distribution<std::size_t>(20'000, 400'000)(rng), rng());
      expected[mod.folder + "/" + path] = mod.files[path];
    }
    fake.add_mod(mod);
    fake.fault("/mods/" + std::to_string(m) + "/files/*", slow);
    server.mods.push_back(service::ServerMod{m, "Mod", mod.folder, 0, true, std::nullopt, std::string("1")});
  }
  servers.servers.push_back(server);
  fake.set_body("/servers", *json::to_compact(servers));

  tavro::test::TempDir traces;
  // Each run notes every file it asks for, with the offset, in a trace of its own.
  auto args = [&](int run) {
    return std::vector<std::string>{TAVRO_SYNC_DRIVER, "--url", fake.base_url(), "--token", token, "--server", "1",
                                    "--mods", dir.path().string(), "--streams", "3", "--progress",
                                    "--trace", (traces / std::to_string(run)).string()};
  };
  // "<mod id>/<path>" -> the bytes its partial file holds, for those that hold any.
  auto partial_files = [&] {
    std::map<std::string, std::uintmax_t> found;
    for (int m = 1; m <= 3; ++m) {
      for (int i = 0; i < 5; ++i) {
        std::string path = "addons/f" + std::to_string(i) + ".pbo";
        std::error_code ec;
        auto size = fs::file_size(dir / ("@m" + std::to_string(m)) / (path + ".part"), ec);
        if (!ec && size > 0) found[std::to_string(m) + "/" + path] = size;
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
  auto check_invariants = [&] {
    std::atomic<bool> never{false};
    for (const auto& [key, bytes] : expected) {
      fs::path target = dir / key;
      if (fs::exists(target)) {
        EXPECT_EQ(tavro::test::read_file(target), bytes) << key;
      }
    }
    for (int m = 1; m <= 3; ++m) {
      fs::path folder = dir / ("@m" + std::to_string(m));
      for (const auto& [path, entry] : read_local_cache(folder).files) {
        auto attr = file_attr(folder / path);
        if (attr && entry_matches(entry, attr->size, attr->mtime)) {
          EXPECT_TRUE(same_digest(*sha256_file(folder / path, never), entry.sha256)) << path;
        }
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
    double share = run == 0 ? 0 : std::uniform_real_distribution<double>(0.05, 0.7)(rng);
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
    check_invariants();
    check_resumed(run);
    kept = partial_files();
  }

  fake.clear_faults();
  Driver last(args(run));
  std::string final_line;
  while (auto l = last.line()) final_line = *l;
  int status = last.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << final_line;
  EXPECT_EQ(final_line.rfind("phase done ", 0), 0u) << final_line;
  check_resumed(run);
  for (const auto& [key, bytes] : expected) EXPECT_EQ(tavro::test::read_file(dir / key), bytes) << key;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
}

}  // namespace
}  // namespace tavro::sync
