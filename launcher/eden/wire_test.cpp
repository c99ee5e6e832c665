// Start-up with the Eden bridge: the bridge opens, its workers start, and
// the state snapshot reports it.
#include "launcher/eden/wire.h"

#include <gtest/gtest.h>

#include "launcher/core/local_commands.h"
#include "launcher/core/settings.h"
#include "launcher/core/test_state.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/eden/testing/peer.h"

namespace tavro::eden {
namespace {

using test::j;
using test::wait_until;

// The launcher's start-up in a configuration folder of its own, with the
// Eden bridge wired in unless `change` says otherwise.
struct Started {
  tavro::test::TempDir dir;
  core::CommandTable table;
  // Holds an error until the constructor's last line replaces it with what setup_app returned.
  Result<std::shared_ptr<core::AppState>> state = Error("not started");

  explicit Started(const std::function<void(core::StartupHooks&)>& change = {}) {
    // Must be set before setup_app runs, so that the settings are read and written in this test's
    // own folder. The 1 replaces a value left by an earlier test in the same process.
    setenv("TAVRO_LAUNCHER_CONFIG", dir.path().c_str(), 1);
    core::StartupHooks hooks;
    hooks.app = std::make_shared<core::test::RecordingApp>();
    core::register_local_commands(table);
    wire_eden(hooks, table);
    // Runs after wire_eden, so a hook the test sets here replaces the one wired in.
    if (change) change(hooks);
    state = core::setup_app(std::move(hooks));
  }
};

TEST(WiredBridge, StartUpOpensTheBridgeAndStartsTheReviewRelay) {
  Started launcher;
  auto& state = launcher.state;
  ASSERT_TRUE(state.ok());
  auto bridge = (*state)->eden();
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(core::app_snapshot(**state).eden_available);
  EXPECT_FALSE(core::app_snapshot(**state).eden_connected);

  // The game's first line carries the bridge's own token. The state may change a little after the
  // line is sent, so the test polls the snapshot instead of reading it once.
  test::Peer game(bridge->port());
  game.send(R"({"token":")" + bridge->token() + R"(","version":"0.1.0"})" "\n");
  ASSERT_TRUE(wait_until([&] { return core::app_snapshot(**state).eden_connected; }));
  // The review relay runs: a push for a scenario without a stored review is
  // answered at once, without the service.
  game.send(R"({"push":"review_checks","data":{"folder":"Op.Altis"}})" "\n");
  auto line = game.read_line();
  ASSERT_TRUE(line);
  Json request = j(*line);
  EXPECT_EQ(request["cmd"], Json("review_data"));
  EXPECT_EQ(request["args"], j(R"({"folder":"Op.Altis","linked":false})"));
}

TEST(WiredBridge, WithTheBridgeTheSwitchesTurnOn) {
  Started launcher;
  ASSERT_TRUE(launcher.state.ok());
  const auto& dir = launcher.dir;
  for (int round = 0; round < 2; ++round) {
    // Without this, the second round could pass on the file the first one left.
    std::filesystem::remove(dir.path() / "settings.json");
    auto [ok, reply] = core::test::call(launcher.table, **launcher.state, "set_eden_bridge", R"({"enabled":true})");
    ASSERT_TRUE(ok) << reply;
    EXPECT_NE(reply.find(R"("eden_bridge":true)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("eden_available":true)"), std::string::npos) << reply;
    EXPECT_TRUE(core::load_settings(dir.path() / "settings.json").settings.eden_bridge)
        << "saved every time, also when the value is the same";
  }
}

TEST(WiredBridge, WithoutItsPortTheLauncherRunsWithoutTheBridge) {
  bool workers = false;
  // Made before the launcher, so that it is already there for the lines logged during start-up.
  core::test::LogCapture log;
  Started launcher([&](core::StartupHooks& hooks) {
    // Fails as a port in use would. The workers' hook only sets a flag, which shows whether
    // start-up went on to call it without a bridge.
    hooks.open_eden_bridge = []() -> Result<std::shared_ptr<EdenBridge>> {
      return Error("opening the Eden bridge's port", Error("Address already in use"));
    };
    hooks.start_eden_workers = [&](const std::shared_ptr<core::AppState>&, const std::shared_ptr<EdenBridge>&) {
      workers = true;
    };
  });
  auto& state = launcher.state;
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(workers);
  EXPECT_FALSE(core::app_snapshot(**state).eden_available);
  // The error above has "Eden" in its text, so logging it would fail here too: start-up goes on
  // without the bridge and without a line about it.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Eden"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavro::eden
