// Play and offline start against a Steam tree whose Proton is a script that
// records how it was started.
#include "launcher/game/launch.h"

#include <gtest/gtest.h>

#include "launcher/core/test_state.h"
#include "launcher/game/command_line.h"
#include "launcher/game/game_commands.h"
#include "launcher/game/test_steam.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

using core::test::LogCapture;
using Started = test::SteamHome::Run;
using Args = std::vector<std::string>;

// Serves both as the settings' base_url and as the key of the stored token; sign-in needs the two
// to agree.
constexpr const char* kCommunity = "https://c.example";

// Only the port and token matter here: prepare_eden joins them into TAVRO_EDEN as
// "4711:secret-token". The other overrides return empty values or do nothing.
struct FakeBridge : eden::EdenBridge {
  std::optional<eden::Json> bridge_state() override { return std::nullopt; }
  std::uint16_t port() const override { return 4711; }
  std::string token() const override { return "secret-token"; }
  eden::Json editor_request(std::string_view, const eden::Json&, std::chrono::milliseconds) override { return {}; }
  void set_review_sender(eden::PushSender) override {}
};

std::string wine(const fs::path& p) { return wine_path(p.string()); }

// The lines written since the capture began, without the log's note about
// a repeat of the line before it (another test may have written that line).
Args logged(const LogCapture& log) {
  Args out;
  // Searching from position 0 with rfind matches only at the start of the line, so a line that
  // merely contains the note is kept.
  for (auto& line : log.lines())
    if (line.rfind("INFO  (the line before came", 0) != 0) out.push_back(std::move(line));
  return out;
}

// A signed-in player with one server, one mod on disk and a fake Proton. Members are built in
// declaration order and depend on it: exe, compat and proton go into the steam tree, and t calls
// initial_settings(), which reads exe and mods. Moving t above those would read paths that aren't
// constructed yet.
struct Game : ::testing::Test {
  test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path compat = h.make_prefix(steam);
  fs::path proton = h.install_proton(steam / "steamapps/common/Proton 9.0");
  fs::path mods = h.dir / "mods";
  fs::path one = mods / "@one";
  core::test::TestState t{initial_settings()};
  LaunchServices services;
  std::vector<std::string> calls;  // the services asked, in order
  teamspeak::RadioPluginStatus radio;

  Game() {
    fs::create_directories(one);
    t.tokens->tokens[kCommunity] = "tok";
    services.host = {h.dir / "proc", h.dir / "root"};
    // Returns the radio member as it is when play asks, so a test may change it at any point
    // before the start.
    services.install_ts_plugin = [this](const core::Settings&, const service::Server&) {
      calls.push_back("radio plugins");
      return radio;
    };
    services.report_steam_account = [this](core::AppState&) { calls.push_back("steam report"); };
    serve(server());
  }

  core::Settings initial_settings() const {
    core::Settings s;
    s.base_url = kCommunity;
    s.arma_exe = exe.string();
    s.mods_dir = mods.string();
    return s;
  }
  static service::Server server() {
    service::Server s;
    s.id = 7;
    s.name = "Main";
    s.host = "play.example.org";
    s.port = 2302;
    s.mods = {{1, "One", "@one", 0, true, {}, {}}};
    return s;
  }
  // Changes what the next fetch returns, not a list the state already holds. Tests that serve
  // again after a start also move t.now by 11 s.
  void serve(service::Server s) { t.servers_reply = service::ServersResp{"C", {std::move(s)}, {}, {}, {}}; }
  // The ASSERT leaves only this helper when it fails; the calling test goes on, marked as failed.
  void change(const std::function<void(core::Settings&)>& f) { ASSERT_TRUE(t.state->change_settings(f).ok()); }
  // Drops the records of earlier starts, since game_run expects exactly one.
  void clear_runs() {
    fs::remove_all(h.dir / "runs");
    fs::create_directories(h.dir / "runs");
  }

  // The single game start, waited for.
  Started game_run() {
    // The start doesn't wait for the game, so its record can appear after play has returned.
    // EXPECT is used because ASSERT can't return from a function with a result, and the empty
    // Started keeps front() off an empty list.
    auto runs = h.wait_for_runs(1);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? Started{} : runs.front();
  }
};

TEST_F(Game, PlayStartsTheGameThroughProton) {
  LogCapture log;
  core::CommandTable table;
  // Takes the default services instead of the fixture's fakes. They leave install_ts_plugin empty,
  // which is why the log gets the line about radio plugins.
  register_game_commands(table, default_launch_services());
  auto [ok, reply] = core::test::call(table, *t.state, "play", R"({"serverId":7,"force":false})");
  ASSERT_TRUE(ok) << reply;

  Args game_args = {"-noSplash", "-skipIntro", "-connect=play.example.org", "-port=2302", "-mod=" + wine(one)};
  // The program keeps its Linux path because Proton opens it, while the mod path inside the
  // arguments is in Wine's form because the game reads it.
  std::string line = "\"" + exe.string() + "\" " + args_for_log(game_args);
  EXPECT_EQ(reply, json::to_compact(LaunchReply{line, {}, {}, {}}).value());

  Started run = game_run();
  Args argv = {"run", exe.string()};
  argv.insert(argv.end(), game_args.begin(), game_args.end());
  EXPECT_EQ(run.args, argv);
  EXPECT_EQ(run.cwd, exe.parent_path().string());
  // The whole map is compared, so a recorded variable beyond these four fails the test as well.
  EXPECT_EQ(run.env, (std::map<std::string, std::string>{{"STEAM_COMPAT_CLIENT_INSTALL_PATH", steam.string()},
                                                         {"STEAM_COMPAT_DATA_PATH", compat.string()},
                                                         {"SteamAppId", "107410"},
                                                         {"SteamGameId", "107410"}}));
  EXPECT_EQ(logged(log),
            (std::vector<std::string>{
                "INFO  joining server #7 (Main): " + line,
                "INFO  the radio plugins aren't part of this launcher build yet; TeamSpeak is left as it is"}));
}

// The left list is taken by value, so every_flag and join stay unchanged and can be reused across
// the cases.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs each case through play and then launch_offline with the same settings and server, so the
// two argument lists show exactly what an offline start leaves out.
TEST_F(Game, ArgumentsForLaunchOptions) {
  // The BattlEye case needs the runtime folder and the launcher program; play refuses when
  // arma3battleye.exe is missing.
  fs::create_directories(steam / "steamapps/common/Proton BattlEye Runtime");
  h.write(exe.parent_path() / "arma3battleye.exe", "MZ");
  struct Case {
    const char* name;
    std::function<void(core::Settings&, service::Server&)> setup;
    Args play;          // what the game receives after Proton's "run <program>"
    Args offline;       // the same for the offline start
    std::string shown;  // the masked line, when it differs from the arguments
  };
  const Args every_flag = {"-noSplash",
                           "-skipIntro",
                           "-window",
                           "-world=empty",
                           "-showScriptErrors",
                           "-noPause",
                           "-checkSignatures",
                           "-enableHT",
                           "-hugePages",
                           "-filePatching",
                           "-noLogs",
                           "-unit=7",
                           "-par=Z:\\home\\p\\arma.par",
                           "-cpuCount=4",
                           "-exThreads=7",
                           "-malloc=system",
                           "-maxMem=8192",
                           "-maxVRAM=4096",
                           "-profiles=C:\\Profiles"};
  const Args join = {"-connect=play.example.org", "-port=2302"};
  const std::string mod = "-mod=" + wine(one);
  const Case cases[] = {
      {"every option",
       [](core::Settings& s, service::Server& srv) {
         auto& o = s.launch;
         // Nine switches at once. skip_logos isn't among them: -noSplash and -skipIntro are there
         // by default, and the next cases turn them off.
         o.window = o.empty_world = o.show_script_errors = o.no_pause = o.check_signatures = o.enable_ht =
             o.huge_pages = o.file_patching = o.no_logs = true;
         o.unit = "7";
         // game_options passes this through wine_path, which gives Z:\home\p\arma.par, the form
         // expected in every_flag.
         o.par_file = "/home/p/arma.par";
         o.cpu_count = 4;
         o.ex_threads = 7;
         o.malloc = "system";
         o.max_mem = 8192;
         o.max_vram = 4096;
         // Already a Windows path, so wine_path leaves it as it is.
         o.profiles_dir = "C:\\Profiles";
         // The DLC goes into the same -mod= list, ahead of the server's mods and as the bare name
         // "gm" instead of a path.
         srv.creator_dlcs = {{"gm", "Global Mobilization", {}}};
       },
       every_flag + join + Args{"-mod=gm;" + wine(one)}, every_flag + Args{"-mod=gm;" + wine(one)}, ""},
      {"password, profile and extra arguments",
       [](core::Settings& s, service::Server& srv) {
         s.launch.skip_logos = false;
         // The surrounding spaces are trimmed: the game gets -name=Alice.
         s.arma_profile = " Alice ";
         // Of these, only -noSound and -world=empty reach the game. -connect, -mod and the quoted
         // "-NAME=Bob" are dropped because they name arguments the launcher sets itself; the name
         // is matched whatever its case. -connect is dropped offline too, though nothing replaces
         // it there.
         s.launch.extra = "-noSound -connect=1.2.3.4 \"-NAME=Bob\" -mod=x -world=empty";
         // The space doesn't split the password: it reaches the game as one argument. The shown
         // line has ******** in its place, and the offline start gets no password at all.
         srv.password = "s3cret pw";
       },
       join + Args{"-name=Alice", "-password=s3cret pw", mod, "-noSound", "-world=empty"},
       Args{"-name=Alice", mod, "-noSound", "-world=empty"},
       "-connect=play.example.org -port=2302 -name=Alice -password=******** " + mod + " -noSound -world=empty"},
      {"BattlEye",
       [](core::Settings& s, service::Server& srv) {
         s.launch.skip_logos = false;
         // Play then runs arma3battleye.exe, with its own arguments and the game's file name ahead
         // of the usual list. Offline still runs the game program directly.
         srv.battleye = true;
       },
       Args{"2", "1", "1", "-exe", "arma3_x64.exe"} + join + Args{mod}, Args{mod}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Settings settings = initial_settings();
    service::Server srv = server();
    c.setup(settings, srv);
    // Replaces all the settings, since what the previous case stored would otherwise carry over.
    change([&](core::Settings& s) { s = settings; });
    serve(srv);
    t.now += std::chrono::seconds(11);  // a fresh server list

    clear_runs();
    auto played = play(*t.state, 7, false, services);
    ASSERT_TRUE(played.ok()) << played.error().message;
    fs::path program = srv.battleye ? exe.parent_path() / "arma3battleye.exe" : exe;
    // Only the password case spells out the shown line, so masking is checked against literal text
    // and not against args_for_log itself.
    EXPECT_EQ(played->command_line,
              "\"" + program.string() + "\" " + (c.shown.empty() ? args_for_log(c.play) : c.shown));
    Started run = game_run();
    EXPECT_EQ(run.args, (Args{"run", program.string()} + c.play));
    EXPECT_EQ(run.env.count("PROTON_BATTLEYE_RUNTIME"), srv.battleye ? 1u : 0u);

    clear_runs();
    auto offline = launch_offline(*t.state, 7, false, services);
    ASSERT_TRUE(offline.ok()) << offline.error().message;
    EXPECT_EQ(offline->command_line, "\"" + exe.string() + "\" " + args_for_log(c.offline));
    run = game_run();
    EXPECT_EQ(run.args, (Args{"run", exe.string()} + c.offline)) << "no BattlEye, server or password offline";
    EXPECT_EQ(run.env.count("PROTON_BATTLEYE_RUNTIME"), 0u);
  }
}

TEST_F(Game, MissingModsStopTheStartUnlessForced) {
  auto srv = server();
  srv.mods.push_back({2, "Two", "@two", 0, true, {}, {}});
  srv.mods.push_back({3, "Three", "@three", 0, true, {}, {}});
  serve(srv);
  LogCapture log;
  auto refused = play(*t.state, 7, false, services);
  // Missing mods are not an error: the result is ok, and `missing` holds the mods' names, not
  // their folders.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->missing, (Args{"Two", "Three"}));
  // A mod that isn't found still gets its place under the mods folder, so the list is the same one
  // a forced start passes on.
  EXPECT_NE(refused->command_line.find("-mod=" + wine(one) + ";" + wine(mods / "@two") + ";" + wine(mods / "@three")),
            std::string::npos)
      << "the reply still shows what would have run";
  EXPECT_EQ(logged(log), Args{"INFO  not joining server #7, mods missing: Two, Three"});
  EXPECT_TRUE(calls.empty()) << "no plugin installed, no Steam report";

  auto forced = play(*t.state, 7, true, services);
  ASSERT_TRUE(forced.ok());
  // play fills `missing` only when it holds the start back, so a forced reply has none even though
  // two mods are still absent.
  EXPECT_TRUE(forced->missing.empty());
  EXPECT_EQ(calls, (Args{"radio plugins", "steam report"}));
  Started run = game_run();
  EXPECT_EQ(run.args.back(), "-mod=" + wine(one) + ";" + wine(mods / "@two") + ";" + wine(mods / "@three"));
  EXPECT_EQ(h.runs_so_far(), 1u) << "only the forced start ran";
}

TEST_F(Game, ModFolderFromTheServiceCannotSplitTheModList) {
  auto srv = server();
  srv.mods.push_back({2, "Evil", "@x;-evil", 0, true, {}, {}});
  // The folder exists on disk, so only the ";" in its name can be the reason it is left out.
  fs::create_directories(mods / "@x;-evil");
  serve(srv);
  // Forced, because the mod counts as missing and would otherwise stop the start.
  auto reply = play(*t.state, 7, true, services);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(game_run().args.back(), "-mod=" + wine(one)) << "such a mod is not found and not passed on";
}

// Both problems are present: the fixture has no arma3battleye.exe and "@two" isn't on disk.
// battleye_launch runs before play looks at the missing mods, so the reply is an error and not a
// list that force could override.
TEST_F(Game, BattlEyeIsCheckedBeforeMissingMods) {
  auto srv = server();
  srv.battleye = true;
  srv.mods.push_back({2, "Two", "@two", 0, true, {}, {}});
  serve(srv);
  auto r = play(*t.state, 7, false, services);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (core::UiError{"error", "this server uses BattlEye, but " +
                                                   (exe.parent_path() / "arma3battleye.exe").string() +
                                                   " is missing; verify Arma 3's files in Steam"}));
}

TEST_F(Game, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    core::UiError error;
  };
  // Each setup runs once per start function, so twice per case, because the loop restores the
  // settings, token and server list after every attempt.
  const Case cases[] = {
      {"no game",
       [&] { change([](core::Settings& s) { s.arma_exe.reset(); }); },
       {"setup", "set where Arma 3 is installed first"}},
      {"no community",
       [&] { change([](core::Settings& s) { s.base_url.reset(); }); },
       {"setup", "choose your community first"}},
      {"not signed in", [&] { t.tokens->tokens.clear(); }, {"unauthorized", "sign in first"}},
      {"not listed", [&] { serve(service::Server{}); }, {"error", "that server is no longer listed"}},
      {"refused sign-in", [&] { t.servers_reply = core::unauthorized(); }, {"unauthorized", core::kUnauthorizedText}},
      // Folders an older launcher or a hand-edited settings file stored are
      // checked as the ones typed are: ";" would split the -mod= list.
      {"stored mods folder with \";\"",
       [&] {
         // The mod is really there, so the refusal can only come from the folder's path.
         fs::create_directories(h.dir / "a;b/@one");
         change([&](core::Settings& s) { s.mods_dir = (h.dir / "a;b").string(); });
       },
       {"setup", "choose a mods folder without \";\" in its path: the game reads \";\" as the end of a mod folder"}},
      {"stored mods folder that is no full path",
       [&] { change([](core::Settings& s) { s.mods_dir = "mods"; }); },
       {"setup", "choose a full folder path for mods, like ~/ArmaMods"}},
      {"stored linked folder with \";\"",
       [&] {
         fs::create_directories(h.dir / "x;y/@one");
         change([&](core::Settings& s) {
           // With no mods folder set, the linked folder is the only one that can be refused.
           s.mods_dir.reset();
           s.linked_mod_dirs = {(h.dir / "x;y").string()};
         });
       },
       {"setup", (h.dir / "x;y").string() + " has \";\" in its path, which the game reads as the end of a mod folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both starts go through prepare, where all these refusals arise, so one expected error fits
    // both. force is true throughout, which shows that it overrides missing mods only.
    for (auto* start : {&play, &launch_offline}) {
      c.setup();
      // Without this step a list fetched earlier could answer, and the served refusal would never
      // be seen.
      t.now += std::chrono::seconds(11);
      auto r = (*start)(*t.state, 7, true, services);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      change([&](core::Settings& s) { s = initial_settings(); });
      // The token is gone after both the "not signed in" and the "refused sign-in" cases; later
      // cases need it back.
      t.tokens->tokens[kCommunity] = "tok";
      serve(server());
    }
  }
  // One removal for each start function. The "not signed in" case empties the store directly and
  // so adds no entry.
  EXPECT_EQ(t.tokens->removed, (Args{kCommunity, kCommunity})) << "a refused sign-in forgets the session";
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(h.runs_so_far(), 0u);
}

// Proton is looked up only in start_game, the last step of play, so the plugin and Steam report
// services have already been asked when this error comes back.
TEST_F(Game, NoProtonMeansNoStart) {
  fs::remove_all(proton);
  auto r = play(*t.state, 7, false, services);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (core::UiError{"error",
                                      "couldn't start Arma 3: no Proton is installed; install Proton in "
                                      "Steam, or choose its folder"}));
}

// A server with a radio mod and a client inside Arma's prefix. With `radio` and `teamspeak` both
// filled, open_teamspeak has what it needs; the tests then vary the settings and the server.
struct TeamSpeak : Game {
  fs::path client = h.write(compat / "pfx/drive_c/Program Files/TeamSpeak 3 Client/ts3client_win64.exe", "MZ");
  TeamSpeak() { radio = {"acre2", client.string(), "/mods/@acre2", "installed", std::nullopt}; }
};

TEST_F(TeamSpeak, ChosenClientStartsWithTheLink) {
  auto srv = server();
  // Takes the place of the game server's host and the default port 9987.
  srv.teamspeak = service::TeamSpeak{"ts.example.org", 9988, "ts pw"};
  serve(srv);
  change([&](core::Settings& s) {
    // open_teamspeak itself takes the client from the radio status the fake returns, not from this
    // setting.
    s.teamspeak_exe = client.string();
    s.arma_profile = "Alice Smith";
  });
  auto r = play(*t.state, 7, false, services);
  ASSERT_TRUE(r.ok());
  // The reply's link lacks the password, while the one the client receives below ends in
  // &password=ts%20pw.
  EXPECT_EQ(r->teamspeak, "ts3server://ts.example.org?port=9988&nickname=Alice%20Smith");
  EXPECT_EQ(r->radio, radio);
  EXPECT_EQ(calls, (Args{"radio plugins", "steam report"}));
  auto runs = h.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  // The two starts may be recorded in either order, so TeamSpeak's is found by its program, the
  // argument after "run".
  auto ts = std::find_if(runs.begin(), runs.end(), [&](const Started& run) { return run.args[1] == client.string(); });
  ASSERT_NE(ts, runs.end());
  EXPECT_EQ(ts->args, (Args{"run", client.string(),
                            "ts3server://ts.example.org?port=9988&nickname=Alice%20Smith&password=ts%20pw"}));
  EXPECT_EQ(ts->cwd, client.parent_path().string());
  EXPECT_EQ(ts->env.at("STEAM_COMPAT_DATA_PATH"), compat.string()) << "TeamSpeak runs in Arma's prefix";
  EXPECT_TRUE(t.opened.empty());
}

TEST_F(TeamSpeak, AFoundClientStartsWithTheLinkUnderProtonToo) {
  auto r = play(*t.state, 7, false, services);
  ASSERT_TRUE(r.ok());
  // No TeamSpeak record: the game server's host on the default port; no
  // profile, default profile or remembered player: no nickname.
  EXPECT_EQ(r->teamspeak, "ts3server://play.example.org?port=9987");
  auto runs = h.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const Started& run) {
    return run.args == Args{"run", client.string(), "ts3server://play.example.org?port=9987"};
  })) << "the Windows client in Arma's prefix, not the desktop's ts3server:// handler";
  EXPECT_TRUE(t.opened.empty());

  // Under Proton the default profile is the prefix's Windows user, who is
  // no one: the community name comes first.
  clear_runs();
  // This folder makes steamuser the default profile. teamspeak_nickname passes over that name, so
  // the link has no nickname until a player is stored.
  fs::create_directories(compat / "pfx/drive_c/users/steamuser/Documents/Arma 3");
  r = play(*t.state, 7, false, services);
  EXPECT_EQ(r->teamspeak, "ts3server://play.example.org?port=9987");
  change([](core::Settings& s) { s.player = core::Player{3, "Hawk", std::nullopt}; });
  r = play(*t.state, 7, false, services);
  EXPECT_EQ(r->teamspeak, "ts3server://play.example.org?port=9987&nickname=Hawk");
}

TEST_F(TeamSpeak, NotOpenedWithoutRadioModOrWhenUnwanted) {
  change([](core::Settings& s) { s.open_teamspeak = false; });
  auto r = play(*t.state, 7, false, services);
  EXPECT_EQ(r->teamspeak, std::nullopt);
  EXPECT_EQ(r->radio, radio) << "the radio state is still reported";
  change([](core::Settings& s) { s.open_teamspeak = true; });
  // An empty status stands for a server without a radio mod: no link is opened and the reply's
  // radio stays null.
  radio = {};
  r = play(*t.state, 7, false, services);
  EXPECT_EQ(r->teamspeak, std::nullopt);
  EXPECT_EQ(r->radio, std::nullopt);
  // Both keys stay in the JSON as null; they are not left out.
  std::string json = json::to_compact(*r).value();
  EXPECT_NE(json.find(R"("teamspeak":null,"radio":null})"), std::string::npos) << json;
  EXPECT_TRUE(t.opened.empty());
}

TEST_F(TeamSpeak, AClientThatCantBeStartedIsDropped) {
  // The client's folder becomes its working directory, so the start fails when that folder doesn't
  // exist.
  radio.teamspeak = (h.dir / "gone/ts3client_win64.exe").string();  // its folder is gone
  auto r = play(*t.state, 7, false, services);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->teamspeak, std::nullopt);
  // The game starts all the same, and game_run checks that it is the only run.
  game_run();
}

struct Offline : Game {
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  fs::path eden_mod;
  std::optional<Error> eden_failure;

  Offline() {
    services.install_eden_mod = [this](const fs::path& config) -> Result<fs::path> {
      calls.push_back("eden mod in " + config.string());
      if (eden_failure) return *eden_failure;
      eden_mod = config / "@tavro_eden";
      fs::create_directories(eden_mod);
      return eden_mod;
    };
  }
  // Builds a second state around the given bridge. It shares t's dependencies, so the stored token
  // and served list still apply, and its settings path makes t.dir/config the folder the editor
  // mod goes into.
  std::shared_ptr<core::AppState> with_bridge(std::shared_ptr<eden::EdenBridge> b, core::Settings s) {
    return std::make_shared<core::AppState>(t.app, t.dir / "config/settings.json", core::LoadedSettings{s, false}, b,
                                            t.deps());
  }
};

TEST_F(Offline, EditorModAndBridgeAddress) {
  auto srv = server();
  // BattlEye and a password are set so that their absence from the offline start proves something.
  // arma3battleye.exe doesn't exist here, and offline doesn't ask for it.
  srv.battleye = true;
  srv.password = "pw";
  serve(srv);
  core::Settings s = initial_settings();
  s.eden_bridge = false;  // the reviews setting (on by default) is enough
  auto state = with_bridge(bridge, s);
  auto r = launch_offline(*state, 7, false, services);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(calls, Args{"eden mod in " + (t.dir / "config").string()});
  Started run = game_run();
  // The editor mod comes after the server's mods in the list.
  EXPECT_EQ(run.args,
            (Args{"run", exe.string(), "-noSplash", "-skipIntro", "-mod=" + wine(one) + ";" + wine(eden_mod)}))
      << "no BattlEye, no -connect, no password offline";
  EXPECT_EQ(run.env.at("TAVRO_EDEN"), "4711:secret-token");
  EXPECT_EQ(run.env.count("PROTON_BATTLEYE_RUNTIME"), 0u);
  // Skips "run" and the program, which Proton receives ahead of the game's own arguments.
  EXPECT_EQ(r->command_line, "\"" + exe.string() + "\" " + args_for_log(Args(run.args.begin() + 2, run.args.end())));
}

TEST_F(Offline, OtherEditorToolKeepsOurModOut) {
  // prepare_eden looks for this file directly inside each mod folder.
  h.write(one / "vhk_eden_x64.dll", "MZ");
  auto r = launch_offline(*with_bridge(bridge, initial_settings()), 7, false, services);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(calls.empty());
  Started run = game_run();
  EXPECT_EQ(run.args.back(), "-mod=" + wine(one));
  // Only our mod is left out; the bridge's address is still passed on.
  EXPECT_EQ(run.env.at("TAVRO_EDEN"), "4711:secret-token");
}

TEST_F(Offline, NoEditorWithoutBridgeOrSettings) {
  core::Settings off = initial_settings();
  off.eden_bridge = off.eden_reviews = false;
  // Either condition is enough to skip the editor step: both settings off with a bridge present,
  // or no bridge with the settings as they are by default.
  for (auto state : {with_bridge(bridge, off), with_bridge(nullptr, initial_settings())}) {
    clear_runs();
    ASSERT_TRUE(launch_offline(*state, 7, false, services).ok());
    Started run = game_run();
    EXPECT_EQ(run.args.back(), "-mod=" + wine(one));
    EXPECT_EQ(run.env.count("TAVRO_EDEN"), 0u);
  }
  EXPECT_TRUE(calls.empty());
}

// launch_offline prepares the editor before it looks at missing mods, so the installer has run
// even though the game is held back. In play, missing mods stop the start before any service is
// asked.
TEST_F(Offline, MissingModsAfterTheEditorModIsWritten) {
  auto srv = server();
  srv.mods.push_back({2, "Two", "@two", 0, true, {}, {}});
  serve(srv);
  LogCapture log;
  auto r = launch_offline(*with_bridge(bridge, initial_settings()), 7, false, services);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->missing, Args{"Two"});
  EXPECT_EQ(calls.size(), 1u) << "the editor mod was written";
  EXPECT_EQ(logged(log), Args{"INFO  not starting Arma for server #7, mods missing: Two"});
  EXPECT_EQ(h.runs_so_far(), 0u);

  ASSERT_TRUE(launch_offline(*with_bridge(bridge, initial_settings()), 7, true, services).ok());
  // Only the beginning of the last line is compared; the arguments after the program are left
  // open.
  EXPECT_EQ(logged(log).back().rfind("INFO  starting Arma offline with server #7's mods: \"" + exe.string() + "\" ", 0),
            0u);
  game_run();
}

TEST_F(Offline, EditorModFailureStartsNothing) {
  eden_failure = Error("writing " + (t.dir / "config/@tavro_eden/tavro_eden_x64.dll").string(), Error("disk full"));
  // Forced, yet still refused: force covers missing mods, not a failed editor mod.
  auto r = launch_offline(*with_bridge(bridge, initial_settings()), 7, true, services);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (core::UiError{"error", eden_failure->to_string()}));
  EXPECT_EQ(h.runs_so_far(), 0u);
}

// The editor mod's folder goes into the -mod= list as the server's mods
// do: in a configuration folder whose path holds ";" it would split the
// list, so the start is refused with the sentence a linked folder gets, and
// nothing is written or started.
TEST_F(Offline, AnEditorModFolderWithASemicolonIsRefused) {
  // Built by hand because with_bridge always uses t.dir/config. The ";" is in the settings file's
  // parent folder, which the editor mod's path starts with.
  auto state = std::make_shared<core::AppState>(t.app, t.dir / "con;fig/settings.json",
                                                core::LoadedSettings{initial_settings(), false}, bridge, t.deps());
  auto r = launch_offline(*state, 7, true, services);
  ASSERT_FALSE(r.ok());
  const std::string folder = (t.dir / "con;fig/@tavro_eden").string();
  EXPECT_EQ(r.error(), (core::UiError{"setup", folder + " has \";\" in its path, which the game reads as the end of "
                                                        "a mod folder"}));
  EXPECT_TRUE(calls.empty()) << "the editor mod was written";
  EXPECT_EQ(h.runs_so_far(), 0u);
}

TEST_F(Offline, WithoutAnEditorModBuildTheGameStillStarts) {
  // An empty function means the step is lacking, so prepare_eden logs that and goes on without the
  // mod.
  services.install_eden_mod = nullptr;
  LogCapture log;
  ASSERT_TRUE(launch_offline(*with_bridge(bridge, initial_settings()), 7, false, services).ok());
  // The editor step comes before the start is logged, so its note is the first line.
  EXPECT_EQ(logged(log).front(),
            "INFO  the Eden editor mod isn't part of this launcher build yet; starting without it");
  EXPECT_EQ(game_run().env.at("TAVRO_EDEN"), "4711:secret-token");
}

}  // namespace
}  // namespace tavro::game
