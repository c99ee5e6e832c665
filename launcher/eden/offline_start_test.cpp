// The offline start with the real editor mod and a real bridge: the game
// gets "@tavro_eden" as its last mod and the bridge's address.
#include <gtest/gtest.h>

#include "launcher/core/test_state.h"
#include "launcher/eden/bridge.h"
#include "launcher/eden/eden_mod.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/eden/testing/pbo_reader.h"
#include "launcher/game/command_line.h"
#include "launcher/game/launch.h"
#include "launcher/game/test_steam.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;

// Runs a real launch against a made-up Steam home and checks what the started process received, so
// the mod files, the command line and the environment are tested together.
TEST(OfflineStart, PassesTheEditorModAndTheBridgeToTheGame) {
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  h.make_prefix(steam);
  h.install_proton(steam / "steamapps/common/Proton 9.0");
  fs::path one = h.dir / "mods/@one";
  fs::create_directories(one);

  core::Settings settings;
  settings.base_url = "https://c.example";
  settings.arma_exe = exe.string();
  settings.mods_dir = (h.dir / "mods").string();
  core::test::TestState t(settings);
  t.tokens->tokens["https://c.example"] = "tok";
  service::Server server;
  server.id = 7;
  server.name = "Main";
  server.mods = {{1, "One", "@one", 0, true, {}, {}}};
  t.servers_reply = service::ServersResp{"C", {server}, {}, {}, {}};

  auto bridge = Bridge::open();
  ASSERT_TRUE(bridge.ok());
  fs::path config = t.dir.path() / "config";
  // This state shares the fixture's app and dependencies but is given the real bridge. Its
  // settings path lies in `config`, which is where the launch writes the editor mod.
  auto state = std::make_shared<core::AppState>(t.app, config / "settings.json", core::LoadedSettings{settings, false},
                                                *bridge, t.deps());
  auto services = game::default_launch_services();
  services.host = {h.dir / "proc", h.dir / "root"};
  auto reply = game::launch_offline(*state, 7, false, services);
  ASSERT_TRUE(reply.ok()) << reply.error().message;

  // The game is a process of its own, so its arguments can be read only once the run has been
  // recorded.
  auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  // Both mod folders are given as Wine paths and joined by a semicolon, with the editor mod after
  // the server's.
  EXPECT_EQ(runs[0].args.back(),
            "-mod=" + game::wine_path(one.string()) + ";" + game::wine_path((config / "@tavro_eden").string()));
  // The address has the form port:token, taken from the bridge that is still running; it is
  // stopped only after the checks.
  EXPECT_EQ(runs[0].env.at("TAVRO_EDEN"), std::to_string((*bridge)->port()) + ":" + (*bridge)->token());

  auto image = extension_dll_image();
  EXPECT_EQ(test::read_file(config / "@tavro_eden/tavro_eden_x64.dll"),
            std::string(reinterpret_cast<const char*>(image.data()), image.size()));
  auto parsed = test::parse_pbo(test::read_file(config / "@tavro_eden/addons/tavro_eden.pbo"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->files.size(), 4u);
  (*bridge)->stop();
}

}  // namespace
}  // namespace tavro::eden
