// The sync engine in a child process (the benchmark's driver) is killed at
// random moments and started again; in the end every file holds the
// manifest's bytes and no partial file is left. After every kill, no file in
// place is wrong and no cache entry vouches for wrong bytes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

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
  void kill() { ::kill(pid_, SIGKILL); }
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

TEST(SyncKill, KilledAtRandomMomentsThenFinishes) {
  tavro::test::FakeCommunity fake;
  std::string token = fake.add_token();
  tavro::test::TempDir dir;
  std::random_device seed_source;
  unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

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
    server.mods.push_back(service::ServerMod{m, "Mod", mod.folder, 0, true, std::nullopt, std::string("1")});
  }
  servers.servers.push_back(server);
  fake.set_body("/servers", *json::to_compact(servers));
  // Every file pauses part-way, so the kills land in the middle of files.
  Fault slow = Fault::stalled(10'000);
  slow.stall_for = milliseconds(120);
  fake.fault("/mods/*/files/*", slow);

  const std::vector<std::string> args{TAVRO_SYNC_DRIVER, "--url", fake.base_url(), "--token", token, "--server", "1",
                                      "--mods", dir.path().string(), "--streams", "3", "--progress"};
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

  for (int round = 0; round < 6; ++round) {
    Driver d(args);
    // The first kill lands in the check; the others once a random share of
    // the bytes has arrived.
    double share = round == 0 ? 0 : std::uniform_real_distribution<double>(0.05, 0.7)(rng);
    bool ended = true;
    while (auto l = d.line()) {
      unsigned long long done = 0, total = 0;
      if (std::sscanf(l->c_str(), "progress %llu %llu", &done, &total) == 2 && done >= share * total) {
        ended = false;
        break;
      }
    }
    if (ended) break;
    d.kill();
    d.wait();
    check_invariants();
  }

  fake.clear_faults();
  Driver last(args);
  std::string final_line;
  while (auto l = last.line()) final_line = *l;
  int status = last.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << final_line;
  EXPECT_EQ(final_line.rfind("phase done ", 0), 0u) << final_line;
  for (const auto& [key, bytes] : expected) EXPECT_EQ(tavro::test::read_file(dir / key), bytes) << key;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
}

}  // namespace
}  // namespace tavro::sync
