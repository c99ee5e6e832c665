// The demo community as the launcher sees it: everything its lists name is
// served, with the sizes and digests the lists give; and the program that
// serves it.
#include "tests/support/fake_service/demo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_service/fake_community.h"
#include "tests/support/fake_service/fake_impl.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the child gets
// the test's environment.
extern char** environ;

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string api(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }

TEST(Demo, ServesEveryModFileAndMissionItListsWithItsSizeAndDigest) {
  FakeCommunity fake;
  // The second load runs only when the first has failed, to get the error text for the message.
  ASSERT_TRUE(load_demo(fake, TAVRO_DEMO_DIR)) << load_demo(fake, TAVRO_DEMO_DIR).error().to_string();
  const std::string token = fake.add_token();
  httplib::Client c("127.0.0.1", fake.port());
  c.set_read_timeout(10s);
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  // A failed request is recorded with its route and yields an empty body where there was no
  // answer. The ASSERT macros can't be used here, because they return without a value.
  auto get = [&](const std::string& route) {
    auto res = c.Get(api(route), auth);
    EXPECT_TRUE(res && res->status == 200) << route;
    return res ? res->body : std::string();
  };

  auto servers = json::parse(get("/servers"));
  ASSERT_EQ(servers["servers"].size(), 2u);
  std::set<std::int64_t> downloadable;
  for (const auto& server : servers["servers"]) {
    for (const auto& mod : server["mods"]) {
      // A mod that isn't downloadable has no manifest to fetch, and insert reports false for an id
      // already met on another server, so a shared mod is checked once.
      if (!mod["downloadable"].get<bool>() || !downloadable.insert(mod["id"].get<std::int64_t>()).second) continue;
      const std::string id = std::to_string(mod["id"].get<std::int64_t>());
      auto manifest = json::parse(get("/mods/" + id + "/manifest"));
      EXPECT_EQ(manifest["folder"], mod["folder"]);
      EXPECT_EQ(manifest["version"], mod["version"]);
      EXPECT_GE(manifest["files"].size(), 2u) << id;
      // Adds up the bytes actually received, to be held against the size in the server list; the
      // manifest's size must agree with that list too.
      std::uint64_t total = 0;
      for (const auto& f : manifest["files"]) {
        const std::string bytes = get("/mods/" + id + "/files/" + f["path"].get<std::string>());
        EXPECT_EQ(bytes.size(), f["size"].get<std::uint64_t>());
        EXPECT_EQ(sha256_hex(bytes), f["sha256"]);
        total += bytes.size();
      }
      EXPECT_EQ(total, mod["size"].get<std::uint64_t>()) << id;
      EXPECT_EQ(manifest["size"], mod["size"]);
    }
  }
  EXPECT_GE(downloadable.size(), 3u);

  auto sessions = json::parse(get("/sessions"));
  ASSERT_EQ(sessions["sessions"].size(), 1u);
  const auto& session = sessions["sessions"][0];
  // Both times are written by iso_utc in one format, so comparing them as text compares them in
  // time.
  EXPECT_GT(session["starts_at"].get<std::string>(), iso_utc(std::chrono::system_clock::now()));
  const auto& mission = session["missions"][0];
  const std::string bytes = get("/sessions/" + std::to_string(session["id"].get<std::int64_t>()) + "/missions/" +
                                mission["filename"].get<std::string>());
  EXPECT_EQ(bytes.size(), mission["size"].get<std::uint64_t>());
  EXPECT_EQ(sha256_hex(bytes), mission["sha256"]);
  EXPECT_EQ(json::parse(get("/info"))["name"], servers["community"]);
}

// community.json is the first thing load reads, so a folder that doesn't exist shows up as a
// failure to open that file.
TEST(Demo, AMissingFolderIsReportedNotServed) {
  FakeCommunity fake;
  auto loaded = load_demo(fake, "/nonexistent/demo");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().to_string().find("community.json"), std::string::npos);
}

// Runs the program with pipes on its standard input and output.
struct Program {
  // Stays -1 when the pipes or the spawn fail, which the tests check first. wait() sets it back to
  // -1, so the destructor can't signal a process that is already reaped.
  pid_t pid = -1;
  // The test's own ends of the pipes: `in` is written to the child's input and `out` is read from
  // its output. -1 means not open.
  int in = -1;
  int out = -1;

  explicit Program(std::vector<std::string> args) {
    int to[2], from[2];
    // The child must not inherit the test's pipe ends: holding the write end of its own input, it
    // would never see that input end. The copies adddup2 makes on the standard descriptors don't
    // carry the close-on-exec flag and stay open.
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The program path goes in before the pointers are gathered, since an insert can move the
    // strings.
    args.insert(args.begin(), TAVRO_FAKE_PROGRAM);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies by now. If the test kept the write end of the output pipe,
    // reading would not see the end of file when the child exits.
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Program() {
    // Reached with a live child when an assertion leaves a test early; the waitpid keeps a killed
    // child from lingering as a zombie.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close_input();
    if (out >= 0) close(out);
  }
  // Reads byte by byte so that nothing after the newline is taken from the next call. It also
  // stops at the end of output, on an error or after ten seconds without a byte, and returns what
  // it has so far.
  std::string line() {
    std::string s;
    char c;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Writes one command line and reads the reply line.
  std::string command(std::string text) {
    text += '\n';
    // A partial write would leave half a command in the pipe, so it counts as not sent and no
    // reply is awaited.
    if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "(not sent)";
    return line();
  }
  // May be called twice, as the destructor calls it again after a test has done so.
  void close_input() {
    if (in >= 0) close(in);
    in = -1;
  }
  // Waits for the end and returns the exit status.
  int wait() {
    // The value is the raw one from waitpid, to be read with WIFEXITED and WEXITSTATUS.
    int status = -1;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  // Sends SIGTERM and returns the exit status.
  int stop() {
    kill(pid, SIGTERM);
    return wait();
  }
};

TEST(Demo, TheProgramServesTheDemoWithItsScriptedFaultsUntilSigterm) {
  Program p({"--demo", TAVRO_DEMO_DIR, "--print-url", "--fail", "/servers=503", "--delay", "/sessions=600000"});
  ASSERT_GT(p.pid, 0);
  const std::string url = p.line();
  // rfind with position 0 matches only at the start, so this is a prefix check.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  httplib::Client c(url);
  c.set_read_timeout(10s);
  auto info = c.Get(api("/info"));
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body)["name"], "Tavro Demo Community");
  auto servers = c.Get(api("/servers"));
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->status, 503);

  // A client of its own, so the request that hangs doesn't share a connection with the ones above.
  httplib::Client held(url);
  auto sessions = std::async(std::launch::async, [&] { return held.Get(api("/sessions")); });
  // A timeout is the wanted outcome: it shows that the request is still held when SIGTERM is sent.
  EXPECT_EQ(sessions.wait_for(300ms), std::future_status::timeout);
  int status = p.stop();  // ends the held request too
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Only the return matters; the cut-off request may well carry an error instead of a response.
  sessions.get();
}

TEST(Demo, TheProgramRefusesAMalformedSwitch) {
  // One case each for a missing value, a negative one and one that isn't a number. The program
  // ends by itself, so wait() is enough and no signal is sent.
  for (const char* bad : {"/servers", "/servers=-1", "/servers=x"}) {
    Program p({"--demo", TAVRO_DEMO_DIR, "--delay", bad});
    ASSERT_GT(p.pid, 0);
    int status = p.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
  }
}

TEST(Demo, UnderControlTheProgramTakesCommandsAndStopsAtTheEndOfItsInput) {
  Program p({"--demo", TAVRO_DEMO_DIR, "--print-url", "--control"});
  ASSERT_GT(p.pid, 0);
  const std::string url = p.line();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  httplib::Client c(url);
  c.set_read_timeout(10s);

  EXPECT_EQ(p.command("fail /servers 503"), "ok");
  auto servers = c.Get(api("/servers"));
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->status, 503);
  // The reply is a JSON array on a single line, since command() reads just one line. It holds the
  // one GET made above.
  auto listed = json::parse(p.command("requests /servers"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["method"], "GET");
  EXPECT_EQ(p.command("no such command").rfind("error: ", 0), 0u);

  // The child sees the end of its input and has to exit with status 0 without any signal.
  p.close_input();
  int status = p.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tavro::test
