/*
 * Runs the game commands by name through the command table, against a Steam home made for the
 * test. The table is filled by wire_game, so registration, command body and written JSON are
 * checked together. An Answer pairs success with the JSON text of the result or of the error.
 */
#include "launcher/game/game_commands.h"

#include <gtest/gtest.h>

#include "launcher/core/test_state.h"
#include "launcher/game/steam.h"
#include "launcher/game/test_steam.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<bool, std::string>;

// Members are built in the order declared and destroyed in reverse, so the Steam home exists
// before the state and outlives it. The constructor body then fills the table and creates the
// state.
struct Commands : ::testing::Test {
  Commands() {
    core::StartupHooks hooks;
    wire_game(hooks, table);
    state = std::make_shared<core::AppState>(t.app, t.dir / "settings.json", core::LoadedSettings{}, nullptr, [&] {
      auto d = t.deps();
      // Only the workshop lookup comes from wire_game; the other deps remain the test's own. The
      // workshop_dirs command asks the state's deps, so without this line the real lookup wouldn't
      // be tested.
      d.steam_workshop_dirs = hooks.deps.steam_workshop_dirs;
      return d;
    }());
  }
  Answer run(const std::string& name) { return core::test::call(table, *state, name); }

  test::SteamHome h;
  core::test::TestState t;
  core::CommandTable table;
  std::shared_ptr<core::AppState> state;
};

TEST_F(Commands, DetectArmaAndWorkshopFolders) {
  EXPECT_EQ(run("detect_arma"), Answer(true, "null"));
  EXPECT_EQ(run("workshop_dirs"), Answer(true, "[]"));
  // Steam appears only after the first two calls, and the same state must then find it: the
  // answers aren't kept from one call to the next.
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::create_directories(steam / "steamapps/workshop/content/107410");
  EXPECT_EQ(run("detect_arma"), Answer(true, "\"" + exe.string() + "\""));
  EXPECT_EQ(run("workshop_dirs"), Answer(true, "[\"" + (steam / "steamapps/workshop/content/107410").string() + "\"]"));
}

TEST_F(Commands, PathsThatAreNotUtf8CannotBeAnswered) {
  // Steam's folder leads to a library whose name is not UTF-8.
  fs::path library = h.library("caf\xE9");
  fs::create_directories(h.home() / ".local/share");
  fs::create_directory_symlink(library, h.home() / ".local/share/Steam");
  h.install_arma(library);
  // The byte E9 opens a three-byte sequence that never follows. The game is found all the same; it
  // is writing the answer that fails.
  EXPECT_EQ(run("detect_arma"), Answer(false, "\"JSON error: path contains invalid UTF-8 characters\""));
}

TEST_F(Commands, ProtonStatus) {
  auto [ok, json] = run("proton_status");
  // A missing Steam is reported inside the status, so the command itself succeeds.
  EXPECT_TRUE(ok);
  // A match at position 0 means "starts with". The text stops before the value of steam_running,
  // which the test leaves open.
  EXPECT_EQ(json.rfind(R"({"proton":null,"prefix_ready":false,"steam_running":)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("error":"Steam isn't installed)"), std::string::npos) << json;
}

}  // namespace
}  // namespace tavro::game
