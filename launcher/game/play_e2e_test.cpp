// `play` as the launcher wires it: the server list and the Steam report go
// to the fake community over loopback, the game starts through a Proton
// script that records how it was started.
#include <gtest/gtest.h>

#include "launcher/core/test_state.h"
#include "launcher/game/command_line.h"
#include "launcher/game/test_steam.h"
#include "launcher/service/http_client.h"
#include "launcher/wiring.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

// Runs the command through the real wiring and compares the four places its effects show: the
// reply, the recorded start, the request to the community and the log.
TEST(PlayEndToEnd, StartsTheRecordingProtonAndReportsTheSteamAccount) {
  test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path compat = h.make_prefix(steam);
  h.install_proton(steam / "steamapps/common/Proton 9.0");
  // The account marked MostRecent is the one expected in the report further down.
  h.write(steam / "config/loginusers.vdf", R"("users" { "76561198000000042" { "MostRecent" "1" } })");
  fs::path mods = h.dir / "mods";
  // The mod's folder exists before the call, so the reply's missing list is empty.
  fs::create_directories(mods / "@cba");

  tavro::test::FakeCommunity fake;
  fake.add_token("tok");
  fake.set_body("/servers", R"({"community":"C","servers":[{"id":3,"name":"Night Ops","host":"10.1.2.3","port":2402,
    "password":"door code","state":"online","creator_dlcs":[{"folder":"vn","name":"S.O.G."}],
    "mods":[{"id":450814997,"name":"CBA","folder":"@cba","downloadable":true}]}]})");

  core::test::TestState t;
  core::StartupHooks hooks;
  core::CommandTable table;
  wire_launcher(hooks, table);
  // Replaced after wire_launcher and before AppState receives the deps, so the command finds the
  // test's token.
  hooks.deps.tokens = t.tokens;
  // Tokens are kept by service address, so this key and settings.base_url must be the same text.
  t.tokens->tokens[fake.base_url()] = "tok";
  core::Settings settings;
  settings.base_url = fake.base_url();
  settings.arma_exe = exe.string();
  settings.mods_dir = mods.string();
  settings.arma_profile = "Night Owl";
  auto state = std::make_shared<core::AppState>(t.app, t.dir / "config/settings.json",
                                                core::LoadedSettings{settings, false}, nullptr, hooks.deps);

  // Starts before the call so that the joining line is captured.
  core::test::LogCapture log;
  auto [ok, reply] = core::test::call(table, *state, "play", R"({"serverId":3,"force":false})");
  ASSERT_TRUE(ok) << reply;

  // Each option is one argv entry, so the spaces in "Night Owl" and "door code" need no quotes.
  // The DLC folder vn comes before the mod, and both share one -mod entry.
  std::vector<std::string> game_args = {"-noSplash", "-skipIntro", "-connect=10.1.2.3", "-port=2402", "-name=Night Owl",
                                        "-password=door code", "-mod=vn;" + wine_path((mods / "@cba").string())};
  // The same options in the same order as one line for people: the program is quoted and the
  // password is replaced by eight asterisks.
  std::string shown = "\"" + exe.string() + "\" -noSplash -skipIntro -connect=10.1.2.3 -port=2402 -name=Night Owl " +
                      "-password=******** -mod=vn;" + wine_path((mods / "@cba").string());
  // Dumping the line as JSON escapes its quotes and backslashes, as the reply does.
  EXPECT_EQ(reply, R"({"command_line":)" + nlohmann::json(shown).dump() + R"(,"missing":[],"teamspeak":null,"radio":null})");

  // The game runs as a process of its own, so its record may appear after the reply.
  auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  // Proton's own verb and the Windows program come before the game's options.
  std::vector<std::string> argv = {"run", exe.string()};
  argv.insert(argv.end(), game_args.begin(), game_args.end());
  EXPECT_EQ(runs[0].args, argv);
  EXPECT_EQ(runs[0].cwd, exe.parent_path().string());
  EXPECT_EQ(runs[0].env.at("STEAM_COMPAT_DATA_PATH"), compat.string());
  EXPECT_EQ(runs[0].env.at("SteamGameId"), "107410");

  auto report = fake.last("/me/steam");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->method, "PUT");
  EXPECT_EQ(json::Out::parse(report->body)["steam_id"], "76561198000000042");
  std::string written = log.since_mark();
  EXPECT_NE(written.find("INFO  joining server #3 (Night Ops): " + shown), std::string::npos) << written;
  EXPECT_EQ(written.find("door code"), std::string::npos) << "the password never reaches the log";
}

}  // namespace
}  // namespace tavro::game
