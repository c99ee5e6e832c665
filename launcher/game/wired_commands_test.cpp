// The game launch's commands as the launcher wires them, against the fake
// community over loopback and a Steam tree whose Proton script records how
// it was started.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "launcher/core/test_state.h"
#include "launcher/game/command_line.h"
#include "launcher/game/test_steam.h"
#include "launcher/service/http_client.h"
#include "launcher/wiring.h"
#include "tests/support/fake_service/fake_community.h"
#include "tests/support/wait.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

// A launcher wired as it runs, signed in to the fake community.
struct Wired {
  // The order matters: base_url is overwritten with the fake's address before the settings move
  // into the state, and the token is stored under that same address, so the state's service and
  // its token match. A base_url passed in by a test is therefore replaced. The token store goes
  // into hooks.deps after wire_launcher has run and before AppState receives the deps.
  explicit Wired(core::Settings settings) {
    fake.add_token("tok");
    wire_launcher(hooks, table);
    hooks.deps.tokens = t.tokens;
    t.tokens->tokens[fake.base_url()] = "tok";
    settings.base_url = fake.base_url();
    state = std::make_shared<core::AppState>(t.app, t.dir / "config/settings.json",
                                             core::LoadedSettings{std::move(settings), false}, nullptr, hooks.deps);
  }
  std::pair<bool, std::string> call(const std::string& name, const std::string& args = "{}") {
    return core::test::call(table, *state, name, args);
  }
  // Members are destroyed in reverse order: the state's reference is dropped first, while the
  // table, the hooks and the fake service it was built with still exist. Keep the fake first and
  // the state last.
  tavro::test::FakeCommunity fake;
  core::test::TestState t;
  core::StartupHooks hooks;
  core::CommandTable table;
  std::shared_ptr<core::AppState> state;
};

// Every command of the page has its body once the launcher is put together:
// none answers that its part isn't built.
TEST(Wired, EveryCommandHasABody) {
  // No state or service is needed, because the bodies are only checked for being set and none is
  // run.
  core::StartupHooks hooks;
  core::CommandTable table;
  wire_launcher(hooks, table);
  for (const auto& row : table.rows()) EXPECT_TRUE(row.body) << row.name;
}

// Steam with Arma 3 and its prefix: the game's mission cache, made.
fs::path mission_cache(test::SteamHome& h) {
  fs::path steam = h.native_steam();
  h.install_arma(steam);
  fs::path cache = h.make_prefix(steam) / "pfx/drive_c/users/steamuser/AppData/Local/Arma 3/MPMissionsCache";
  fs::create_directories(cache);
  return cache;
}

TEST(Wired, SessionsMarkTheCacheAndFetchAhead) {
  test::SteamHome h;
  const fs::path cache = mission_cache(h);
  // Written before the sessions call, and with exactly the four bytes whose size and hash the
  // listing gives, so it counts as cached.
  std::ofstream(cache / "have.pbo") << "have";
  Wired w(core::Settings{});
  w.fake.set_body("/sessions", R"({"timezone":"UTC","sessions":[{"id":4,"starts_at":"2026-01-01T18:00:00Z","missions":[
    {"filename":"have.pbo","installed":true,"size":4,"sha256":")" +
                                   tavro::test::sha256_hex("have") + R"("},
    {"filename":"new.pbo","installed":true,"size":3,"sha256":")" +
                                   tavro::test::sha256_hex("new") + R"(","cached":true},
    {"filename":"off.pbo","installed":false,"size":3,"sha256":"00"}]}]})");
  // Only new.pbo is served, since it is the only mission the fetch is expected to ask for.
  w.fake.serve_file("/sessions/4/missions/new.pbo", "new");

  // The reply carries the marks as they stand before the fetch has delivered anything, which is
  // why new.pbo is still false here and turns true only in the event.
  auto [ok, reply] = w.call("sessions");
  ASSERT_TRUE(ok) << reply;
  auto marks = json::Out::parse(reply)["sessions"][0]["missions"];
  EXPECT_EQ(marks[0]["cached"], true);
  EXPECT_EQ(marks[1]["cached"], false) << "the service's mark is replaced";
  EXPECT_TRUE(marks[2]["cached"].is_null());

  std::vector<std::pair<std::string, std::string>> events;
  // The fetch runs on after the reply, so the event is polled for: up to 10000 rounds with a sleep
  // of one millisecond each, ending at the first batch that isn't empty. If none comes, the size
  // check below fails instead of the test hanging.
  for (int i = 0; i < 10000 && events.empty(); ++i) {
    events = w.t.app->take();
    if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "missions-cached");
  auto fetched = json::Out::parse(events[0].second);
  EXPECT_EQ(fetched["fetched"], json::Out::parse(R"(["new.pbo"])"));
  EXPECT_EQ(fetched["sessions"][0]["missions"][1]["cached"], true) << "the new mark comes with the event";
  EXPECT_EQ(tavro::test::read_file(cache / "new.pbo"), "new");
}

TEST(Wired, TheSecondSessionsCallHashesNoneOfManyListedMissions) {
  test::SteamHome h;
  const fs::path cache = mission_cache(h);
  Wired w(core::Settings{});
  std::string missions;
  const int listed = 300;
  for (int i = 0; i < listed; ++i) {
    // Counting from 1000 keeps each number at four digits, so each file holds 12 bytes, from
    // "mission 1000" to "mission 1299", and the later rewrite in capitals has the same length.
    const std::string name = "m" + std::to_string(i) + ".pbo", bytes = "mission " + std::to_string(1000 + i);
    std::ofstream(cache / name) << bytes;
    missions += std::string(i ? "," : "") + R"({"filename":")" + name + R"(","installed":true,"size":)" +
                std::to_string(bytes.size()) + R"(,"sha256":")" + tavro::test::sha256_hex(bytes) + R"("})";
  }
  w.fake.set_body("/sessions", R"({"timezone":"UTC","sessions":[{"id":4,"starts_at":"2026-01-01T18:00:00Z",)"
                               R"("missions":[)" + missions + "]}]}");
  // Returns how many missions the reply marks as cached. It uses EXPECT because gtest's ASSERT
  // macros return without a value and so don't compile in a lambda that returns an int.
  auto all_cached = [&] {
    auto [ok, reply] = w.call("sessions");
    EXPECT_TRUE(ok) << reply;
    auto marks = json::Out::parse(reply)["sessions"][0]["missions"];
    int cached = 0;
    for (const auto& m : marks) cached += m["cached"] == true;
    return cached;
  };
  // The first call has to accept all 300 files, or the second count would prove nothing.
  ASSERT_EQ(all_cached(), listed);
  // Each file's bytes changed, its size and time kept: a file hashed again
  // would no longer match its listing.
  for (int i = 0; i < listed; ++i) {
    const fs::path file = cache / ("m" + std::to_string(i) + ".pbo");
    // The time is read before the write changes it. The temporary stream closes at the end of its
    // statement, so the bytes are flushed before the old time is put back.
    const auto time = fs::last_write_time(file);
    std::ofstream(file) << "MISSION " << 1000 + i;
    fs::last_write_time(file, time);
  }
  EXPECT_EQ(all_cached(), listed) << "missions were hashed again";
}

// The part file a download is writing into, when one is.
std::optional<fs::path> part_file(const fs::path& cache) {
  // With the error code, a cache folder that can't be opened gives an empty iteration and so no
  // part file, instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec))
    if (e.path().string().ends_with(".tavro-part")) return e.path();
  return std::nullopt;
}

TEST(Wired, ASignOutEndsTheMissionDownloadThatRuns) {
  test::SteamHome h;
  const fs::path cache = mission_cache(h);
  Wired w(core::Settings{});
  // 64 << 10 is 65536, the size the listing gives for slow.pbo.
  const std::string bytes(64 << 10, 's');
  w.fake.set_body("/sessions", R"({"timezone":"UTC","sessions":[{"id":4,"starts_at":"2026-01-01T18:00:00Z","missions":[
    {"filename":"slow.pbo","installed":true,"size":65536,"sha256":")" +
                                   tavro::test::sha256_hex(bytes) + R"("},
    {"filename":"next.pbo","installed":true,"size":4,"sha256":")" +
                                   tavro::test::sha256_hex("next") + R"("}]}]})");
  w.fake.serve_file("/sessions/4/missions/slow.pbo", bytes);
  // This one is served without a fault, so a pass that went on after the sign-out could fetch it
  // and would show in the request count.
  w.fake.serve_file("/sessions/4/missions/next.pbo", "next");
  // A KiB a second: a minute for the whole file.
  tavro::test::Fault slow = tavro::test::Fault::stalled(bytes.size());
  slow.pace = 1024;
  w.fake.fault("/sessions/4/missions/slow.pbo", slow);

  ASSERT_TRUE(w.call("sessions").first);
  // Signing out only once bytes have reached the part file makes sure that a running download is
  // cancelled, not one that has yet to start.
  ASSERT_TRUE(tavro::test::wait_until([&] {
    auto part = part_file(cache);
    std::error_code ec;
    return part && fs::file_size(*part, ec) > 0;
  })) << "the pass is downloading";
  // Captured from here on, so the comparison below covers the sign-out's own line.
  core::test::LogCapture log;
  auto [ok, snapshot] = w.call("sign_out");
  ASSERT_TRUE(ok) << snapshot;

  // It answered once the pass had ended, and nothing was asked since the
  // service was told: not the rest of the mission, not the next one.
  EXPECT_FALSE(w.state->prefetching());
  auto sent = w.fake.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().route, "/logout");
  // The one request is slow.pbo's; asking for next.pbo as well would make it two.
  EXPECT_EQ(w.fake.count("/sessions/4/missions/*"), 1u);
  EXPECT_FALSE(fs::exists(cache / "slow.pbo"));
  EXPECT_FALSE(part_file(cache)) << "the cancelled download's part file stays";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO  the player signed out of " + w.fake.base_url() +
                                                  "; fetching missions ahead is cancelled"});
  EXPECT_TRUE(w.t.app->take().empty()) << "a cancelled pass tells the page nothing";
}

TEST(Wired, PlayStartsTheRecordingProtonAndReportsTheSteamAccount) {
  test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path compat = h.make_prefix(steam);
  h.install_proton(steam / "steamapps/common/Proton 9.0");
  h.write(steam / "config/loginusers.vdf", R"("users" { "76561198000000042" { "MostRecent" "1" } })");
  fs::path mods = h.dir / "mods";
  // The mod's folder has to exist under mods_dir for the reply to list nothing as missing.
  fs::create_directories(mods / "@cba");

  core::Settings settings;
  settings.arma_exe = exe.string();
  settings.mods_dir = mods.string();
  settings.arma_profile = "Night Owl";
  Wired w(settings);
  w.fake.set_body("/servers", R"({"community":"C","servers":[{"id":3,"name":"Night Ops","host":"10.1.2.3","port":2402,
    "password":"door code","state":"online","creator_dlcs":[{"folder":"vn","name":"S.O.G."}],
    "mods":[{"id":450814997,"name":"CBA","folder":"@cba","downloadable":true}]}]})");

  core::test::LogCapture log;
  auto [ok, reply] = w.call("play", R"({"serverId":3,"force":false})");
  ASSERT_TRUE(ok) << reply;

  // Each option is one argument of its own, so the spaces in "Night Owl" and "door code" need no
  // quotes. In -mod the creator DLC's folder comes first, then the mod's path in its Wine form.
  std::vector<std::string> game_args = {"-noSplash",
                                        "-skipIntro",
                                        "-connect=10.1.2.3",
                                        "-port=2402",
                                        "-name=Night Owl",
                                        "-password=door code",
                                        "-mod=vn;" + wine_path((mods / "@cba").string())};
  // The text meant for people differs from the real arguments in two ways: the program is quoted
  // and the password is replaced by eight asterisks.
  std::string shown = "\"" + exe.string() + "\" -noSplash -skipIntro -connect=10.1.2.3 -port=2402 -name=Night Owl " +
                      "-password=******** -mod=vn;" + wine_path((mods / "@cba").string());
  EXPECT_EQ(reply,
            R"({"command_line":)" + nlohmann::json(shown).dump() + R"(,"missing":[],"teamspeak":null,"radio":null})");

  // The game is a process of its own, so its record may appear only after play has answered.
  auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  // Proton gets the verb "run" and the game's path ahead of the game's own arguments.
  std::vector<std::string> argv = {"run", exe.string()};
  argv.insert(argv.end(), game_args.begin(), game_args.end());
  EXPECT_EQ(runs[0].args, argv);
  EXPECT_EQ(runs[0].cwd, exe.parent_path().string());
  EXPECT_EQ(runs[0].env.at("STEAM_COMPAT_DATA_PATH"), compat.string());
  EXPECT_EQ(runs[0].env.at("SteamGameId"), "107410");

  auto report = w.fake.last("/me/steam");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->method, "PUT");
  EXPECT_EQ(json::Out::parse(report->body)["steam_id"], "76561198000000042");
  std::string written = log.since_mark();
  EXPECT_NE(written.find("INFO  joining server #3 (Night Ops): " + shown), std::string::npos) << written;
  EXPECT_EQ(written.find("door code"), std::string::npos) << "the password never reaches the log";
}

}  // namespace
}  // namespace tavro::game
