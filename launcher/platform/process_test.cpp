#include "launcher/platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "launcher/platform/files.h"
#include "launcher/service/http_client.h"
#include "tests/support/fake_service/fake_community.h"
#include "tests/support/rerun.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

TEST(Process, MissingProgramIsReported) {
  auto st = spawn_detached("/no/such/program", {"x"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("No such file or directory"), std::string::npos);
}

TEST(Process, ProgramsAreWaitedForUpToALimit) {
  EXPECT_EQ(run_and_wait("sh", {"-c", "exit 3"}, std::chrono::seconds(30)).value_or(-1), 3);
  EXPECT_EQ(run_and_wait("sh", {"-c", "exec sleep 2"}, std::chrono::milliseconds(20)).value_or(-1), std::nullopt)
      << "still running at the limit";
  auto missing = run_and_wait("tavro-no-such-program", {}, std::chrono::seconds(30));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "tavro-no-such-program isn't installed");
}

// Waits up to ten seconds for a file a started program writes last.
std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p) ? tavro::test::read_file(p) : "(never written)";
}

// The game, TeamSpeak and the openers must not hold the launcher's
// connections (or anything else it has open) for as long as they run.
TEST(Process, AStartedProgramGetsOnlyTheStandardDescriptors) {
  tavro::test::FakeCommunity fake;
  auto http = service::HttpClient::create();
  ASSERT_TRUE(http.ok());
  // A finished request keeps its connection, and libcurl its own sockets,
  // open in the client's pool.
  service::HttpRequest info{.url = fake.api_url() + "/info", .reply_limit = service::ReplyLimit::at_most(1 << 20)};
  auto reply = (*http)->send(info);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  ASSERT_TRUE(reply->read_all().ok());
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // opened without close-on-exec

  tavro::test::TempDir t;
  fs::path out = t / "fds";
  // The shell's own descriptors, listed once its output is the file.
  std::string list = "exec > '" + out.string() + ".tmp'; ls /proc/$$/fd; mv '" + out.string() + ".tmp' '" +
                     out.string() + "'";
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", list}).ok());
  EXPECT_EQ(wait_for_file(out), "0\n1\n2\n");
  ::close(leaked[0]);
  ::close(leaked[1]);
}

// The limit on open files a program is shown, soft then hard, as its shell
// writes them.
std::string limits_text(rlim_t soft, rlim_t hard) {
  auto text = [](rlim_t n) { return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n); };
  return text(soft) + "\n" + text(hard) + "\n";
}

// A sync raises the launcher's soft limit on open files; a program it starts
// afterwards gets the soft limit the launcher started with, whichever way it
// is started. The test runs again in a process that starts with a lower
// soft limit than its hard one, and raises it as a sync does.
TEST(Process, StartedProgramsGetTheOpenFileLimitTheLauncherStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (!tavro::test::is_rerun()) {
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 64) GTEST_SKIP() << "a hard limit of " << own.rlim_max;
    const rlim_t start = std::min<rlim_t>(1024, own.rlim_max / 2);
    auto run = tavro::test::rerun_current_test(start, {{"TAVRO_TEST_START_LIMIT", std::to_string(start)}});
    EXPECT_TRUE(run.passed()) << run.output;
    return;
  }
  const std::string start = std::getenv("TAVRO_TEST_START_LIMIT");
  ASSERT_EQ(std::to_string(own.rlim_cur), start);
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 65536 : own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const std::string expected = limits_text(own.rlim_cur, own.rlim_max);

  tavro::test::TempDir t;
  const fs::path out = t / "limits";
  // Written whole, then moved where the test looks.
  const std::string show = "ulimit -Sn > '" + out.string() + ".tmp'; ulimit -Hn >> '" + out.string() + ".tmp'; mv '" +
                           out.string() + ".tmp' '" + out.string() + "'";
  auto shown = [&] {
    std::string text = tavro::test::wait_until([&] { return fs::exists(out); }) ? tavro::test::read_file(out) : "";
    fs::remove(out);
    return text;
  };
  ASSERT_EQ(run_to_end("/bin/sh", {"-c", show}).value_or(-1), 0);
  EXPECT_EQ(shown(), expected) << "waited for";
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", show}, {.cwd = t.path(), .env = {{"X", "y"}}, .quiet = true}).ok());
  EXPECT_EQ(shown(), expected) << "not waited for";
  ASSERT_EQ(run_and_wait("sh", {"-c", show}, std::chrono::seconds(30)).value_or(-1), 0);
  EXPECT_EQ(shown(), expected) << "looked up in the PATH";

  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, raised.rlim_cur) << "the launcher keeps its own";
}

// The program is found, started in its folder with its environment, and a
// failure to start it is the OS's reason.
TEST(Process, StartsAndFailuresAreTheOSs) {
  tavro::test::TempDir t;
  const fs::path out = t / "seen";
  ASSERT_EQ(run_to_end("/bin/sh", {"-c", "pwd > seen; printf %s \"$TAVRO_X\" >> seen"},
                       {.cwd = t.path(), .env = {{"TAVRO_X", "set"}}})
                .value_or(-1),
            0);
  EXPECT_EQ(tavro::test::read_file(out), t.path().string() + "\nset");
  EXPECT_EQ(run_to_end("/bin/sh", {"-c", "exit 4"}).value_or(-1), 4);

  const fs::path plain = t.write("not-a-program", "text");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    SpawnOptions options;
    std::string error;
  };
  const Case cases[] = {
      {"/no/such/program", {}, os_error_text(ENOENT)},
      {plain, {}, os_error_text(EACCES)},
      {plain / "below", {}, os_error_text(ENOTDIR)},
      {"/bin/sh", {.cwd = t / "missing", .env = {}, .quiet = false}, os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    auto st = spawn_detached(c.program, {"-c", "exit 0"}, c.options);
    ASSERT_FALSE(st.ok()) << c.program;
    EXPECT_EQ(st.error().message(), c.error) << c.program;
  }
  // Not even root runs a file that no one may run.
  auto denied = run_and_wait(plain.string(), {}, std::chrono::seconds(30));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().to_string(), "couldn't run " + plain.string() + ": " + os_error_text(EACCES));
}

}  // namespace
}  // namespace tavro::platform
