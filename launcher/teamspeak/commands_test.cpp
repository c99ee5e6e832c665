// The TeamSpeak and radio commands through the dispatcher, against the fake
// community: argument refusals, identity linking, the consent, the radio
// plugin state of a server and the client search.
#include "launcher/teamspeak/commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "launcher/core/setup.h"
#include "launcher/core/test_state.h"
#include "launcher/game/test_steam.h"
#include "launcher/service/command_fixture.h"
#include "launcher/teamspeak/radio_transcripts.h"
#include "launcher/teamspeak/relay.h"
#include "tests/support/wait.h"

namespace tavro::teamspeak {
namespace {

namespace fs = std::filesystem;
using service::test::Community;
using service::test::ui_error;
using tavro::test::Fault;

// Calls the launcher's commands by name with JSON text and checks both sides of each call: the
// reply, and the request the fake service recorded. The fixture registers the TeamSpeak commands
// on the Community's table and lends them a plugin image held in memory; RadioStatusCommand adds a
// Steam home with a Proton prefix on disk. The Wiring tests do without the fixture and go through
// wire_teamspeak and the start-up hooks, which shows that the pieces are connected. Steps inside a
// test often build on the state left by the ones before, so their order matters.
struct Commands : ::testing::Test {
  Community c;
  // The bytes own_plugin lends out. The span points into this string and is no copy, so the string
  // must stay alive and unchanged while a command reads it.
  std::string plugin = "MZ fake plugin";

  Commands() {
    TeamspeakServices services;
    // Capturing `this` holds because gtest uses each fixture object where it was built. The span
    // is made anew at each call of the lambda, so it follows the string's current data and size.
    services.own_plugin = [this] {
      return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(plugin.data()), plugin.size());
    };
    register_teamspeak_commands(c.table, services);
  }
  // Uses EXPECT because ASSERT can't stand in a function that returns a value. After a failed call
  // the reply is still returned, so the caller's own checks then run on the error.
  json::Out ok(const std::string& name, const std::string& args = "{}") {
    auto [good, reply] = c.call(name, args);
    EXPECT_TRUE(good) << name << " " << args << ": " << reply.dump();
    return reply;
  }
};

// Compares just the start of each answer, up to the colon where the parser's own detail follows,
// so these rows don't depend on that detail's wording.
TEST_F(Commands, ArgumentRefusals) {
  struct Case {
    const char* command;
    const char* args;
    std::string refusal;  // the bare string answered
  };
  // The key must match exactly: `server_id` and `ServerId` count as missing, and arguments that
  // are an array get the same answer as an empty object.
  const std::string missing_server = "invalid args `serverId` for command `radio_status`: command radio_status missing "
                                     "required key serverId";
  // The clid rows refuse whatever isn't a whole JSON number in range: 7.0 is written as a fraction
  // and refused despite its whole value, and 9223372036854775808 is one more than a signed 64-bit
  // integer can hold. No row is converted, so "7" and "true" as strings fail too.
  const Case cases[] = {
      {"radio_status", "{}", missing_server},
      {"radio_status", R"({"server_id":1})", missing_server},
      {"radio_status", R"({"ServerId":1})", missing_server},
      {"radio_status", "[1]", missing_server},
      {"ts_send_code", R"({"clid":"7"})", "invalid args `clid` for command `ts_send_code`: "},
      {"ts_send_code", R"({"clid":7.5})", "invalid args `clid` for command `ts_send_code`: "},
      {"ts_send_code", R"({"clid":7.0})", "invalid args `clid` for command `ts_send_code`: "},
      {"ts_send_code", R"({"clid":9223372036854775808})", "invalid args `clid` for command `ts_send_code`: "},
      {"set_radio_transcripts", R"({"enabled":1})", "invalid args `enabled` for command `set_radio_transcripts`: "},
      {"set_radio_transcripts", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_radio_transcripts`: "},
      {"set_radio_transcripts", R"({"enabled":null})", "invalid args `enabled` for command `set_radio_transcripts`: "},
      {"ts_confirm_code", R"({"code":123456})", "invalid args `code` for command `ts_confirm_code`: "},
  };
  for (const auto& k : cases) {
    auto [good, reply] = c.call(k.command, k.args);
    EXPECT_FALSE(good) << k.command << " " << k.args;
    // Bad arguments answer a bare string, while a failure of the service answers an object with a
    // kind and a message. Asserting the type ends the test before the next line reads a string
    // that isn't there.
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    EXPECT_TRUE(reply.get<std::string>().starts_with(k.refusal)) << reply.get<std::string>();
  }
  EXPECT_EQ(c.fake.count("*"), 0u) << "no refused call reaches the service";

  // Accepted as they are: the extremes of a signed 64-bit id, an empty code,
  // extra keys.
  c.fake.set_body("/teamspeak/online", R"([{"clid":-9223372036854775808,"nickname":"min"},)"
                                       R"({"clid":9223372036854775807,"nickname":"max"},{"clid":-1,"nickname":"m"}])");
  // The ids must go out digit for digit. A detour through a double would turn 9223372036854775807
  // into 9223372036854775808. Comparing the whole body also shows that `extra` isn't passed on.
  for (const char* clid : {"-1", "-9223372036854775808", "9223372036854775807"}) {
    EXPECT_EQ(ok("ts_send_code", std::string(R"({"clid":)") + clid + R"(,"extra":true})"), nullptr);
    EXPECT_EQ(c.fake.last("/teamspeak/link")->body, std::string(R"({"clid":)") + clid + "}");
  }
  // Unlike the refusals in the table, this failure comes after a request was sent, so the launcher
  // makes no check of its own for an empty code.
  auto [good, reply] = c.call("ts_confirm_code", R"({"code":""})");
  EXPECT_FALSE(good);
  EXPECT_EQ(c.fake.last("/teamspeak/link/confirm")->body, R"({"code":""})") << "an empty code still goes out";
}

// Follows the flow in the order a player takes it: list the clients, send a code to one, confirm
// it, read the link back and remove it. The nickname in the confirmed link is that of clid 7, the
// client the code went to.
TEST_F(Commands, LinkingAnIdentity) {
  EXPECT_EQ(ok("ts_link_status"), json::Out::parse(R"({"available":true,"link":null})"));
  EXPECT_EQ(ok("ts_online"), json::Out::array());
  c.fake.set_body("/teamspeak/online", R"([{"clid":7,"nickname":"Hawk","extra":1},{"clid":9,"nickname":"Other"}])");
  // The dumped text is compared so that a field too many is noticed: `extra` from the service's
  // entry must be gone.
  EXPECT_EQ(ok("ts_online").dump(), R"([{"clid":7,"nickname":"Hawk"},{"clid":9,"nickname":"Other"}])");
  EXPECT_EQ(ok("ts_send_code", R"({"clid":7})"), nullptr);

  auto [wrong_ok, wrong] = c.call("ts_confirm_code", R"({"code":" 000000 "})");
  EXPECT_FALSE(wrong_ok);
  // The service's reason is what the player reads (the log keeps the whole text).
  EXPECT_EQ(wrong, ui_error("error", "that code isn't right"));
  EXPECT_EQ(c.fake.last("/teamspeak/link/confirm")->body, R"({"code":" 000000 "})") << "sent unchanged";

  // Asks for another code after the wrong guess, so the test doesn't depend on the first code
  // outliving a failed attempt.
  ok("ts_send_code", R"({"clid":7})");
  json::Out linked = ok("ts_confirm_code", R"({"code":"424242"})");
  EXPECT_EQ(linked["link"]["nickname"], "Hawk");
  EXPECT_EQ(ok("ts_link_status")["link"]["ts_uid"], "fake-uid-7");
  EXPECT_EQ(ok("ts_unlink"), nullptr);
  EXPECT_EQ(ok("ts_link_status")["link"], nullptr);
}

// The 401 has to come after the other faults: it drops the saved sign-in, and from then on no
// command here gets as far as the service.
TEST_F(Commands, LinkingFailures) {
  // Valid JSON, but without the `available` field that the status in LinkingAnIdentity carries, so
  // the failure is one of decoding and not of HTTP.
  c.fake.set_body("/teamspeak", R"({"link":null})");
  auto [good, reply] = c.call("ts_link_status");
  EXPECT_FALSE(good);
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with("error decoding response body: ")) << reply.dump();

  // A 404 on the client list gets a sentence of its own in place of a status number.
  c.fake.fault("/teamspeak/online", Fault::reply(404));
  EXPECT_EQ(c.call("ts_online").second,
            ui_error("error", "the TeamSpeak client list isn't available (the launcher may be turned off on this server)"));

  c.fake.fault("/teamspeak*", Fault::reply(401));
  EXPECT_EQ(c.call("ts_unlink").second, ui_error("unauthorized", "your sign-in has expired or was revoked; sign in again"));
  EXPECT_TRUE(c.saved().player == std::nullopt) << "the refused sign-in is forgotten";
  // Counted after the refused ts_unlink, so the comparison further down covers just the three
  // calls of the loop.
  std::size_t before = c.fake.count("*");
  for (const char* command : {"ts_link_status", "ts_online", "ts_unlink"}) {
    EXPECT_EQ(c.call(command).second, ui_error("unauthorized", "sign in first")) << command;
  }
  EXPECT_EQ(c.fake.count("*"), before) << "without a sign-in nothing is asked";
}

// The choice passes through three stages: the service takes it, the settings are saved, the event
// goes out. The later blocks make one stage fail at a time and check that the stages after it
// don't happen.
TEST_F(Commands, RadioTranscriptsConsent) {
  json::Out off = ok("set_radio_transcripts", R"({"enabled":false})");
  EXPECT_EQ(off["consent"], false);
  EXPECT_EQ(off["armed"], false);
  // Saying no answers the notice just as saying yes does.
  EXPECT_EQ(off["notice_seen"], true);
  EXPECT_EQ(off["tavro_enabled"], nullptr);
  EXPECT_EQ(c.fake.last("/radio/consent")->body, R"({"enabled":false})");
  EXPECT_TRUE(c.saved().radio_notice_seen);
  // One event per change, carrying the same JSON as the reply, so a listening page and the caller
  // see the same state.
  auto events = c.t.app->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "radio-transcripts");
  EXPECT_EQ(json::Out::parse(events[0].second), off);
  EXPECT_EQ(ok("set_radio_transcripts", R"({"enabled":true})")["consent"], true) << "before the relay knows more";

  // once() limits the fault to a single request. The `error` text of the JSON body is put after
  // the launcher's own words, without the status number.
  c.fake.fault("/radio/consent", Fault::reply(409, R"({"error":"link your Steam account first"})").once());
  EXPECT_EQ(c.call("set_radio_transcripts", R"({"enabled":true})").second,
            ui_error("error", "couldn't save your radio transcripts setting: link your Steam account first"));
  // This body is plain text and has no reason to pick out, so the message quotes the status and
  // the body as they came.
  c.fake.fault("/radio/consent", Fault::reply(503, "down", "text/plain").once());
  EXPECT_EQ(c.call("set_radio_transcripts", R"({"enabled":true})").second,
            ui_error("error", "saving your radio transcripts setting failed: HTTP 503 down"));

  // The service took the choice but the settings can't be saved: an error,
  // no event, and the notice counts as answered in memory.
  c.rebuild(c.initial());
  // Drops the events recorded so far, so that the emptiness checked below speaks for the failed
  // call alone.
  c.t.app->take();
  // A folder standing where the temporary settings file would go makes the save fail. It also
  // works for root, whom missing write permission wouldn't stop.
  fs::create_directories(c.state().settings_path().string() + ".tmp");
  auto [saved, reply] = c.call("set_radio_transcripts", R"({"enabled":true})");
  EXPECT_FALSE(saved);
  EXPECT_EQ(reply["kind"], "error");
  EXPECT_TRUE(c.t.app->take().empty());
  EXPECT_TRUE(radio_transcripts_snapshot(c.state()).notice_seen);

  // Two equal calls with different answers: the first meets the 401 and loses the sign-in, the
  // second is refused without one.
  c.fake.fault("/radio/consent", Fault::reply(401));
  EXPECT_EQ(c.call("set_radio_transcripts", R"({"enabled":false})").second["kind"], "unauthorized");
  EXPECT_EQ(c.call("set_radio_transcripts", R"({"enabled":false})").second, ui_error("unauthorized", "sign in first"));
}

TEST(Wiring, TheStartUpTheGetStartedReportAndPlayReachTheTeamSpeakIntegration) {
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path pfx = h.make_prefix(steam) / "pfx";
  // Two bytes are enough, because the search asks whether the file exists and doesn't look inside.
  fs::path client = h.write(pfx / "drive_c/Program Files/TeamSpeak 3 Client/ts3client_win64.exe", "MZ");
  core::StartupHooks hooks;
  core::CommandTable table;
  wire_teamspeak(hooks, table);
  EXPECT_TRUE(hooks.radio_status_watcher);
  core::Settings settings;
  settings.arma_exe = exe.string();
  // Asserted before the call, so a hook that wasn't wired ends the test here with a clear failure.
  ASSERT_TRUE(hooks.deps.find_teamspeak);
  EXPECT_EQ(hooks.deps.find_teamspeak(settings), client) << "the client in the settings' Arma prefix";
  ASSERT_TRUE(hooks.deps.install_ts_plugin);
  service::Server acre;
  // The server lists ACRE2, but no mod files are written in this test, so just the client in the
  // report is checked and not the state of the plugin.
  acre.mods = {{751965892, "ACRE2", "@acre2", 1, true, {}, {}}};
  EXPECT_EQ(hooks.deps.install_ts_plugin(settings, acre).teamspeak, client.string());
  // Looks at the body and not merely the entry, so a command that has a name but no code behind it
  // fails.
  for (const char* name : {"install_teamspeak", "detect_teamspeak", "radio_status", "set_radio_transcripts",
                           "ts_link_status", "ts_online", "ts_send_code", "ts_confirm_code", "ts_unlink"})
    EXPECT_TRUE(table.find(name)->body) << name;
}

// Plays two starts over one settings folder and one prefix. The settings and the key file begin
// with the same old key, and each start must replace it in memory and in both files.
TEST(Wiring, EveryStartGivesTheRadioPluginAKeyOfItsOwn) {
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path pfx = h.make_prefix(steam) / "pfx";
  h.write(pfx / "drive_c/Program Files/TeamSpeak 3 Client/ts3client_win64.exe", "MZ");
  fs::path plugins = pfx / "drive_c/users/steamuser/AppData/Roaming/TS3Client/plugins";
  h.write(plugins / "tavro_radio_win64.dll", "MZ our plugin");
  // The letter o is no hex digit, so an old key that survived would fail the hex check below as
  // well as the comparison with the key before.
  const std::string old(32, 'o');
  h.write(plugins / "tavro_radio/key", old);
  fs::path config = h.dir / "config";
  core::Settings saved;
  saved.arma_exe = exe.string();
  saved.radio_plugin_key = old;
  ASSERT_TRUE(core::save_settings(saved, config / "settings.json").ok());
  const char* was = std::getenv("TAVRO_LAUNCHER_CONFIG");
  // Copied before setenv, because a later setenv may invalidate the pointer getenv returned. A
  // variable that wasn't set is kept as an empty text.
  const std::string old_config = was ? was : "";
  setenv("TAVRO_LAUNCHER_CONFIG", config.c_str(), 1);

  std::vector<std::string> keys{old};
  for (int start = 0; start < 2; ++start) {
    core::StartupHooks hooks;
    core::CommandTable table;
    wire_teamspeak(hooks, table);
    hooks.app = std::make_shared<core::test::RecordingApp>();
    // The relay's own start, without its passes.
    hooks.radio_status_watcher = [](const std::shared_ptr<core::AppState>& state) { publish_radio_plugin_key(*state); };
    // The hooks are moved into the app, which is why each pass builds and wires its own.
    auto state = core::setup_app(std::move(hooks));
    ASSERT_TRUE(state.ok());
    const std::string key = (*state)->current_settings().radio_plugin_key;
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key, keys.back()) << "start " << start << " kept the key of the start before";
    keys.push_back(key);
    // Polled, because the files may be written after setup_app has returned. Both must hold the
    // new key in the same look.
    EXPECT_TRUE(tavro::test::wait_until([&] {
      return tavro::test::read_file(plugins / "tavro_radio/key") == key &&
             core::load_settings(config / "settings.json").settings.radio_plugin_key == key;
    })) << "the key file and the settings have this start's key";
  }
  struct stat st;
  ASSERT_EQ(::stat((plugins / "tavro_radio/key").c_str(), &st), 0);
  // The mask keeps the permission bits alone; 0600 lets the owner read and write the key and gives
  // group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  setenv("TAVRO_LAUNCHER_CONFIG", old_config.c_str(), 1);
}

// Takes away one condition at a time. The installer variable, WEBKIT_INSPECTOR_SERVER and the
// --automation argument must all be there; with one of the three missing the answer is none.
TEST(TestInstaller, OnlyAWindowDrivenByWebDriverTakesAnotherInstaller) {
  const std::vector<std::string> driven{"tavro-launcher", "--automation"};
  const std::vector<std::string> plain{"tavro-launcher"};
  // One variable carries both parts, the URL and the hash, with a space between them. The short
  // "00ff" comes back as it is, so the length of the hash isn't checked at this point.
  setenv("TAVRO_TEAMSPEAK_INSTALLER", "http://127.0.0.1:9/ts.exe 00ff", 1);
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  EXPECT_EQ(test_installer(driven), std::nullopt) << "--automation alone is no WebDriver session";
  setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:1234", 1);
  EXPECT_EQ(test_installer(plain), std::nullopt);
  auto got = test_installer(driven);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "http://127.0.0.1:9/ts.exe");
  EXPECT_EQ(got->sha256, "00ff");
  unsetenv("TAVRO_TEAMSPEAK_INSTALLER");
  EXPECT_EQ(test_installer(driven), std::nullopt);
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  // Pinned in full, so a move to another client version has to change this text together with
  // vendor_installer.
  EXPECT_EQ(vendor_installer().url,
            "https://files.teamspeak-services.com/releases/client/3.6.2/TeamSpeak3-Client-win64-3.6.2.exe");
}

// Members are initialised in the order they are declared, and each path needs the ones above it:
// the Steam home, the game in it, then the game's prefix. Moving one up would use a member that
// isn't built yet. The base is complete by then, so `c` can be used in the constructor.
struct RadioStatusCommand : Commands {
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path pfx = h.make_prefix(steam) / "pfx";
  fs::path mods = h.dir / "mods";

  RadioStatusCommand() {
    core::Settings s = c.initial();
    s.arma_exe = exe.string();
    s.mods_dir = mods.string();
    s.radio_plugin_key = std::string(32, 'a');
    c.rebuild(s);
    // Server 1 has no mods and server 2 lists ACRE2, which gives one answer without a radio and
    // one with it. Id 3 is left out so that the last check has a server that isn't listed.
    c.fake.set_body("/servers", R"({"community":"Fake Community","servers":[)"
                                R"({"id":1,"name":"Plain","host":"h","port":1,"state":"running","mods":[]},)"
                                R"({"id":2,"name":"Radio","host":"h","port":1,"state":"running","mods":[)"
                                R"({"id":751965892,"name":"ACRE2","folder":"@acre2","size":1,"downloadable":true}]}]})");
    h.write(mods / "@acre2/plugin/acre2_win64.dll", "acre");
  }
};

// The steps build on each other: a server without a radio, a radio without a client, then a client
// to install into, then the same call with the plugin already in place.
TEST_F(RadioStatusCommand, InstallsForTheServerAndAnswersTheState) {
  EXPECT_EQ(ok("radio_status", R"({"serverId":1})").dump(),
            R"({"radio":null,"teamspeak":null,"mod_path":null,"plugin":null,"error":null})");
  EXPECT_EQ(ok("radio_status", R"({"serverId":2})").dump(),
            R"({"radio":"acre2","teamspeak":null,"mod_path":")" + (mods / "@acre2").string() +
                R"(","plugin":null,"error":null})")
      << "no TeamSpeak 3 in the prefix yet";
  EXPECT_EQ(c.call("detect_teamspeak").second, nullptr);

  // This is the last of the four install roots, and the test writes no registry key, so the client
  // is found through the folder search.
  fs::path client = h.write(pfx / "drive_c/users/steamuser/AppData/Local/Programs/TeamSpeak 3 Client/ts3client_win64.exe", "MZ");
  json::Out status = ok("radio_status", R"({"serverId":2})");
  EXPECT_EQ(status["teamspeak"], client.string());
  EXPECT_EQ(status["plugin"], "installed");
  fs::path plugins = pfx / "drive_c/users/steamuser/AppData/Roaming/TS3Client/plugins";
  // The installed bytes are those of own_plugin and not of the mod's DLL, which holds "acre".
  EXPECT_EQ(tavro::test::read_file(plugins / "tavro_radio_win64.dll"), plugin);
  EXPECT_EQ(ok("radio_status", R"({"serverId":2})")["plugin"], "up_to_date");

  // detect_teamspeak searches whatever the player chose.
  core::Settings s = c.state().current_settings();
  // The chosen client exists on disk too, so the differing answer comes from the search in the
  // prefix and not from a missing file.
  s.teamspeak_exe = h.write(h.dir / "other/ts3client_win64.exe", "MZ").string();
  c.rebuild(s);
  EXPECT_EQ(ok("detect_teamspeak"), client.string());

  // The client it finds, chosen under another spelling of its path (through
  // Wine's drive link), is answered as the player chose it: the page shows
  // one client, not a chosen one and a found one.
  fs::create_directories(pfx / "dosdevices");
  // The target is relative to the folder that holds the link: "../drive_c" seen from dosdevices is
  // pfx/drive_c, so both spellings reach the same file.
  fs::create_directory_symlink("../drive_c", pfx / "dosdevices/c:");
  s.teamspeak_exe =
      (pfx / "dosdevices/c:/users/steamuser/AppData/Local/Programs/TeamSpeak 3 Client/ts3client_win64.exe").string();
  c.rebuild(s);
  EXPECT_EQ(ok("detect_teamspeak"), *s.teamspeak_exe);

  EXPECT_EQ(c.call("radio_status", R"({"serverId":3})").second, ui_error("error", "that server is no longer listed"));
}

}  // namespace
}  // namespace tavro::teamspeak
