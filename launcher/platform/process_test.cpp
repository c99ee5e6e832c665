#include "launcher/platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "launcher/service/http_client.h"
#include "tests/support/fake_service/fake_community.h"
#include "tests/support/temp_dir.h"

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

}  // namespace
}  // namespace tavro::platform
