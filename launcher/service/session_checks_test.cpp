// Today's sessions, the getting-started report and the periodic checks
// against the fake community, with the hooks other parts fill recorded.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "launcher/core/errors.h"
#include "launcher/service/command_fixture.h"
#include "launcher/service/community_requests.h"
#include "launcher/service/periodic_checks.h"

namespace tavro::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Community;
using test::Fault;
using test::ui_error;

// The tests index into this list: sessions[0].missions[0] is a.pbo, which arrives with marks set
// by the service, missions[1] is b.pbo without marks, and the second session has no missions key
// at all.
const std::string kSessions = R"({"timezone":"Europe/Berlin","sessions":[
  {"id":1,"starts_at":"18:00","missions":[
    {"filename":"a.pbo","cached":true,"prefetch":["odd"],"prefetch_error":"no"},{"filename":"b.pbo"}]},
  {"id":2,"starts_at":"20:00","remote_id":"r2"}]})";

// What the game launch's mission cache would do, recorded.
struct MissionCache {
  // Guards the two records below, because the hooks may run on another thread than the test.
  std::mutex lock;
  std::vector<std::optional<fs::path>> marked_with;
  // Hands the prefetched list to the test's thread. A promise takes one value, so a second
  // prefetch would throw instead of passing unnoticed.
  std::promise<std::vector<Session>> prefetched;
  int folder_asked = 0;

  // The hooks keep this object's address, so it must live for as long as they can be called. With
  // mark_b_missing true, b.pbo is marked as not cached, which is what starts a prefetch.
  void wire(core::AppDeps& d, const fs::path& folder, bool mark_b_missing) {
    d.missions_cache_dir = [this, folder](const core::Settings&) {
      std::lock_guard g(lock);
      ++folder_asked;
      return std::optional<fs::path>(folder);
    };
    d.mark_cached_missions = [this, mark_b_missing](core::AppState&, const std::optional<fs::path>& f,
                                                     std::vector<Session>& list) {
      std::lock_guard g(lock);
      marked_with.push_back(f);
      // Without a folder nothing is marked and cached stays unset. The fixed indexes require a
      // list shaped like kSessions.
      if (f) list[0].missions[1].cached = !mark_b_missing;
    };
    d.emit_missions_cached = [this](const std::shared_ptr<core::AppState>&, std::vector<Session> list) {
      prefetched.set_value(std::move(list));
    };
  }
};

// No mission hooks are wired here, so whatever marks appear in the reply could have come from the
// service alone.
TEST(SessionsCommand, TheServicesMarksNeverReachThePage) {
  Community c;
  c.fake.set_body("/sessions", kSessions);
  auto [ok, reply] = c.call("sessions");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["timezone"], "Europe/Berlin");
  EXPECT_TRUE(reply["sessions"][0]["missions"][0]["cached"].is_null());
  EXPECT_TRUE(reply["sessions"][0]["missions"][0]["prefetch"].is_null()) << "of any type, never failing the reply";
  EXPECT_TRUE(reply["sessions"][0]["missions"][0]["prefetch_error"].is_null());
  EXPECT_EQ(reply["sessions"][1]["remote_id"], "r2");
  EXPECT_TRUE(reply["sessions"][1]["title"].is_null()) << "every key is written";
  // A session sent without missions reads as an empty list, not as null.
  EXPECT_EQ(reply["sessions"][1]["missions"].dump(), "[]");
}

TEST(SessionsCommand, AMissingMissionStartsOnePrefetchWithTheWholeList) {
  Community c;
  MissionCache cache;
  c.rebuild(c.initial(), [&](core::AppDeps& d) { cache.wire(d, "/cache/MPMissionsCache", true); });
  c.fake.set_body("/sessions", kSessions);
  auto [ok, reply] = c.call("sessions");
  ASSERT_TRUE(ok);
  EXPECT_EQ(reply["sessions"][0]["missions"][1]["cached"], false);
  EXPECT_TRUE(reply["sessions"][0]["missions"][0]["cached"].is_null());
  // Blocks until the prefetch hook has run. Both sessions are expected although b.pbo alone is
  // missing, because the hook gets the list as a whole.
  auto passed = cache.prefetched.get_future().get();
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].missions[1].cached, false);
  EXPECT_EQ(cache.marked_with, std::vector<std::optional<fs::path>>{fs::path("/cache/MPMissionsCache")});
}

TEST(SessionsCommand, NoPrefetchWhenNothingIsMissingOrPrefetchingIsOff) {
  Community c;
  MissionCache cache;
  // Here b.pbo is marked as cached while a.pbo stays unmarked, so this run also shows that an
  // unset mark doesn't count as missing.
  c.rebuild(c.initial(), [&](core::AppDeps& d) { cache.wire(d, "/cache", false); });
  c.fake.set_body("/sessions", kSessions);
  ASSERT_TRUE(c.call("sessions").first);

  // In the second run the hook would mark b.pbo as missing if it were given a folder. With
  // prefetching off it gets none, so the mark stays unset and nothing is fetched.
  core::Settings off = c.initial();
  off.prefetch_missions = false;
  MissionCache unused;
  c.rebuild(off, [&](core::AppDeps& d) { unused.wire(d, "/cache", true); });
  auto [ok, reply] = c.call("sessions");
  ASSERT_TRUE(ok);
  EXPECT_EQ(unused.folder_asked, 0);
  EXPECT_EQ(unused.marked_with, std::vector<std::optional<fs::path>>{std::nullopt}) << "marked without a folder";
  EXPECT_TRUE(reply["sessions"][0]["missions"][1]["cached"].is_null());
  // Neither run prefetched anything.
  EXPECT_EQ(cache.prefetched.get_future().wait_for(0s), std::future_status::timeout);
  // A wait of zero just looks: it reports a timeout as long as no value was set.
  EXPECT_EQ(unused.prefetched.get_future().wait_for(0s), std::future_status::timeout);
}

TEST(SessionsCommand, FailuresAndTheRefusedToken) {
  Community c;
  c.fake.fault("/sessions", Fault::reply(404));
  // A 404 is answered as a success with no sessions, not as an error.
  EXPECT_EQ(c.call("sessions"), std::make_pair(true, json::Out::parse(R"({"timezone":"","sessions":[]})")));
  // A key that is present but null fails the parse, unlike the missing missions key in kSessions,
  // which gives an empty list.
  c.fake.fault("/sessions", Fault::reply(200, R"({"sessions":[{"id":1,"starts_at":"x","missions":null}]})"));
  EXPECT_EQ(c.call("sessions").second["kind"], "error");
  // The canned reply has to go first, so that the next request is judged by its token. This step
  // comes last because a refused token also removes the stored token and the saved player.
  c.fake.clear_faults();
  c.fake.revoke_tokens();
  EXPECT_EQ(c.call("sessions"), std::make_pair(false, ui_error("unauthorized", core::kUnauthorizedText)));
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 0u);
  EXPECT_FALSE(c.saved().player);
}

// ---- getting started ----

const std::string kModServers = R"({"community":"C","servers":[
  {"id":1,"name":"Empty","host":"h","port":1,"state":"s"},
  {"id":2,"name":"Modded","host":"h","port":1,"state":"s","mods":[
    {"id":10,"name":"A","folder":"@a","downloadable":true},
    {"id":11,"name":"B","folder":"@b","downloadable":true},
    {"id":12,"name":"W","folder":"@w","downloadable":false}]}]})";

// What the report reads of a radio plugin installation: the radio mod and the plugin state.
teamspeak::RadioPluginStatus radio_state(std::optional<std::string> radio, std::optional<std::string> plugin) {
  // Filled by position: radio is the first member and plugin the fourth, with the other three
  // empty. Inserting or reordering members of RadioPluginStatus would shift the values without an
  // error where the types still fit.
  return {std::move(radio), std::nullopt, std::nullopt, std::move(plugin), std::nullopt};
}

// Stands in for the mod checks, the workshop lookup and the plugin installation. A test sets the
// answers before the call and reads the recorded ids and counts after it.
struct Checks {
  // Taken by the mod_status hook, which both reads statuses and appends to checked.
  std::mutex lock;
  std::map<std::int64_t, Result<std::string>> statuses;  // by mod id; "ok" when not listed
  std::vector<std::int64_t> checked;
  std::vector<std::int64_t> resolved;
  bool workshop_found = true;
  teamspeak::RadioPluginStatus radio = radio_state("acre2", "installed");
  int installs = 0;

  void wire(core::AppDeps& d) {
    d.mod_status = [this](const ApiClient&, const core::SyncContext&, const ServerMod& m) -> Result<std::string> {
      std::lock_guard g(lock);
      checked.push_back(m.id);
      auto it = statuses.find(m.id);
      return it == statuses.end() ? Result<std::string>(std::string("ok")) : it->second;
    };
    // Called for mods that aren't downloadable. The answer depends on workshop_found alone, so
    // either all of them are found or none.
    d.resolve_mod_dir = [this](const std::optional<fs::path>&, const std::vector<fs::path>&, std::int64_t id,
                               const std::string&) -> std::optional<fs::path> {
      resolved.push_back(id);
      if (!workshop_found) return std::nullopt;
      return fs::path("/workshop") / std::to_string(id);
    };
    d.install_ts_plugin = [this](const core::Settings&, const Server&) {
      ++installs;
      return radio;
    };
  }
};

// The baseline for the report tests: a mods folder, a game file that exists, current mods and an
// installed plugin. From here arma, mods and radio_plugin come out true, and teamspeak false
// because no client is saved or found.
struct Report : ::testing::Test {
  Report() {
    core::Settings s = c.initial();
    s.mods_dir = "/mods";
    // An empty file is enough for the arma check to pass; a folder in its place makes it false, as
    // a later test shows.
    s.arma_exe = c.t.dir.write("arma3_x64.exe", "").string();
    c.rebuild(s, [this](core::AppDeps& d) { checks.wire(d); });
    c.fake.set_body("/servers", kModServers);
    c.fake.set_body("/me/getting-started", R"({"checklist":{"items":[{"key":"arma","done":false}],"a":1}})");
  }
  // Dereferences the last request to this route, so call it only after one was made.
  std::string report_body() { return c.fake.last("/me/getting-started")->body; }
  // Declared before the community so that it is destroyed after it: the hooks held by the
  // community's state point into this object.
  Checks checks;
  Community c;
};

// With report false the server id is of no use: the servers aren't loaded, no mod is checked and
// no plugin is installed.
TEST_F(Report, WithoutAReportOnlyTheChecklistIsRead) {
  auto [ok, reply] = c.call("getting_started", R"({"serverId":2,"report":false})");
  ASSERT_TRUE(ok) << reply.dump();
  // The checklist is passed on as plain JSON with its keys sorted, so "a" comes before "items"
  // although the service sent it last.
  EXPECT_EQ(reply.dump(), R"({"checklist":{"a":1,"items":[{"done":false,"key":"arma"}]},"training_server_id":null})");
  EXPECT_EQ(c.fake.last("/me/getting-started")->method, "GET");
  EXPECT_EQ(c.requests("/servers"), 0u);
  EXPECT_TRUE(checks.checked.empty());
  EXPECT_EQ(checks.installs, 0);
}

// No serverId is given, so the server without mods (id 1) is skipped and id 2 is checked.
TEST_F(Report, AReportChecksTheFirstServerWithMods) {
  auto [ok, reply] = c.call("getting_started", R"({"report":true})");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(c.fake.last("/me/getting-started")->method, "POST");
  EXPECT_EQ(report_body(), R"({"checks":{"arma":true,"mods":true,"radio_plugin":true,"teamspeak":false}})");
  // The order in which the mods are checked isn't part of the contract, so the ids are sorted
  // before the comparison.
  std::sort(checks.checked.begin(), checks.checked.end());
  EXPECT_EQ(checks.checked, (std::vector<std::int64_t>{10, 11})) << "only the downloadable mods are checked";
  // Mod 12 isn't downloadable, so its folder is looked up instead of its status.
  EXPECT_EQ(checks.resolved, std::vector<std::int64_t>{12});
}

TEST_F(Report, WhatMakesEachAnswerFalse) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string args;
    std::string checks;
  };
  // Every case departs from the baseline in one point. An unknown server (99) makes both mods and
  // radio_plugin false, whereas a server with no mods (1) passes both, as it has nothing that
  // could be out of date. A failing mod check counts as false and doesn't fail the call.
  const Case cases[] = {
      {"a mod needs an update", [&] { checks.statuses.emplace(11, std::string("update")); }, R"({"report":true})",
       R"({"arma":true,"mods":false,"radio_plugin":true,"teamspeak":false})"},
      {"a mod check fails", [&] { checks.statuses.emplace(10, Error("couldn't reach it")); }, R"({"report":true})",
       R"({"arma":true,"mods":false,"radio_plugin":true,"teamspeak":false})"},
      {"a workshop mod isn't found", [&] { checks.workshop_found = false; }, R"({"report":true})",
       R"({"arma":true,"mods":false,"radio_plugin":true,"teamspeak":false})"},
      {"TFAR", [&] { checks.radio = radio_state("tfar", "installed"); }, R"({"report":true})",
       R"({"arma":true,"mods":true,"radio_plugin":false,"teamspeak":false})"},
      {"no plugin state", [&] { checks.radio = radio_state("acre2", std::nullopt); }, R"({"report":true})",
       R"({"arma":true,"mods":true,"radio_plugin":false,"teamspeak":false})"},
      {"a server not in the list", [] {}, R"({"serverId":99,"report":true})",
       R"({"arma":true,"mods":false,"radio_plugin":false,"teamspeak":false})"},
      {"a server without mods", [] {}, R"({"serverId":1,"report":true})",
       R"({"arma":true,"mods":true,"radio_plugin":true,"teamspeak":false})"},
  };
  for (const auto& k : cases) {
    // The cases share one fixture, so what the previous one changed is undone. Clearing matters
    // doubly, since emplace leaves an existing entry alone: an old answer for mod 11 would win
    // over a new one.
    checks.statuses.clear();
    checks.workshop_found = true;
    // The fixture starts with "installed"; this other state must count as a working plugin too.
    checks.radio = radio_state("acre2", "up_to_date");
    k.arrange();
    auto [ok, reply] = c.call("getting_started", k.args);
    ASSERT_TRUE(ok) << k.name << ": " << reply.dump();
    EXPECT_EQ(report_body(), R"({"checks":)" + k.checks + "}") << k.name;
  }
}

TEST_F(Report, NoModsFolderStillInstallsTheRadioPlugin) {
  core::Settings s = c.state().current_settings();
  // Without a mods folder the mods can't be current, so mods is false, but the plugin step doesn't
  // depend on it and still runs once.
  s.mods_dir.reset();
  s.arma_exe = c.t.dir.path().string();  // a folder is no game
  c.rebuild(s, [this](core::AppDeps& d) { checks.wire(d); });
  ASSERT_TRUE(c.call("getting_started", R"({"serverId":2,"report":true})").first);
  EXPECT_EQ(report_body(), R"({"checks":{"arma":false,"mods":false,"radio_plugin":true,"teamspeak":false}})");
  EXPECT_EQ(checks.installs, 1);
}

TEST_F(Report, TheTeamSpeakClientIsTheSavedOneOrOneFoundOnTheSystem) {
  core::Settings s = c.state().current_settings();
  // The file is empty, so what gets it accepted is its path, not its content.
  s.teamspeak_exe = c.t.dir.write("TeamSpeak 3 Client/ts3client_win64.exe", "").string();
  c.rebuild(s, [this](core::AppDeps& d) { checks.wire(d); });
  ASSERT_TRUE(c.call("getting_started", R"({"report":true})").first);
  EXPECT_NE(report_body().find(R"("teamspeak":true)"), std::string::npos);

  s.teamspeak_exe = c.t.dir.write("ts3client_linux_amd64", "").string();  // refused
  c.rebuild(s, [this](core::AppDeps& d) {
    checks.wire(d);
    // The other report tests run without this hook and get teamspeak false, so the true below
    // comes from the path it returns.
    d.find_teamspeak = [](const core::Settings&) {
      return std::optional<fs::path>("/prefix/TeamSpeak 3 Client/ts3client_win64.exe");
    };
  });
  ASSERT_TRUE(c.call("getting_started", R"({"report":true})").first);
  EXPECT_NE(report_body().find(R"("teamspeak":true)"), std::string::npos);
}

// Mod 10 is current and mod 11 is refused, so the mods answer hangs on the refusal and the whole
// call fails as unauthorized. In the second half mod 10 already needs an update, which settles
// mods as false whatever mod 11 says, and the report goes out.
TEST_F(Report, ARefusedModCheckDecidesOnlyWhenEveryEarlierModIsCurrent) {
  checks.statuses.emplace(11, core::unauthorized());
  EXPECT_EQ(c.call("getting_started", R"({"report":true})"),
            std::make_pair(false, ui_error("unauthorized", core::kUnauthorizedText)));
  EXPECT_EQ(c.requests("/me/getting-started"), 0u) << "no report goes out";
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 0u);

  // A second community is needed because the refusal above removed the first one's token.
  Community other;
  other.fake.set_body("/servers", kModServers);
  Checks earlier;
  earlier.statuses.emplace(10, std::string("update"));
  earlier.statuses.emplace(11, core::unauthorized());
  core::Settings s = other.initial();
  s.mods_dir = "/mods";
  other.rebuild(s, [&](core::AppDeps& d) { earlier.wire(d); });
  ASSERT_TRUE(other.call("getting_started", R"({"report":true})").first);
  EXPECT_NE(other.fake.last("/me/getting-started")->body.find(R"("mods":false)"), std::string::npos);
}

TEST_F(Report, AMissingChecklistIsAnEmptyOne) {
  c.fake.fault("/me/getting-started", Fault::reply(404));
  // A 404 on this route is a success with a null checklist.
  EXPECT_EQ(c.call("getting_started", R"({"report":false})"),
            std::make_pair(true, json::Out::parse(R"({"checklist":null,"training_server_id":null})")));
}

// ---- periodic checks ----

TEST(PeriodicChecks, TheSteamAccountGoesOutOnlyWhenThereIsOneAndASignIn) {
  core::test::LogCapture log;
  Community c;
  std::optional<std::string> steam;
  // The hook captures steam by reference and reads it at each call, so the assignment below
  // changes the answer without another rebuild.
  c.rebuild(c.initial(), [&](core::AppDeps& d) { d.steam_active_user = [&] { return steam; }; });
  report_steam_account(c.state());
  EXPECT_EQ(c.requests("/me/steam"), 0u) << "no Steam account here";
  steam = "76561197960265730";
  report_steam_account(c.state());
  ASSERT_EQ(c.requests("/me/steam"), 1u);
  EXPECT_EQ(c.fake.last("/me/steam")->body, R"({"steam_id":"76561197960265730"})");

  c.fake.revoke_tokens();
  report_steam_account(c.state());
  EXPECT_NE(log.since_mark().find("WARN  couldn't tell Tavro the Steam account: " + std::string(core::kUnauthorizedText)),
            std::string::npos)
      << log.since_mark();
  // A refused token in the page's own commands removes the stored one; this background check logs
  // a warning and leaves it.
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 1u) << "a background pass never forgets the sign-in";

  // Starts without a token. The first rebuild has no community either, the second has one but
  // still no sign-in; both have a Steam account, so its absence can't be the reason for the
  // silence.
  Community out(false);
  std::size_t before = log.lines().size();
  out.rebuild(core::Settings{}, [](core::AppDeps& d) { d.steam_active_user = [] { return std::optional<std::string>("1"); }; });
  report_steam_account(out.state());
  out.rebuild(out.initial(), [](core::AppDeps& d) { d.steam_active_user = [] { return std::optional<std::string>("1"); }; });
  report_steam_account(out.state());
  EXPECT_EQ(out.requests("/me/steam"), 0u);
  EXPECT_EQ(log.lines().size(), before) << "signed out or no community: not a word";
}

TEST(PeriodicChecks, TheSessionsCheckFeedsThePrefetch) {
  core::test::LogCapture log;
  Community c;
  // Filled by the hook without a lock and read straight after each check, which relies on the hook
  // running before check_sessions returns.
  std::vector<std::vector<Session>> passes;
  core::Settings off = c.initial();
  off.prefetch_missions = false;
  auto wire = [&](core::AppDeps& d) {
    d.emit_missions_cached = [&](const std::shared_ptr<core::AppState>&, std::vector<Session> s) {
      passes.push_back(std::move(s));
    };
  };
  // With prefetching off the check stops before it asks the service anything.
  c.rebuild(off, wire);
  check_sessions(c.t.state);
  EXPECT_EQ(c.requests("/sessions"), 0u);

  c.rebuild(c.initial(), wire);
  c.fake.set_body("/sessions", kSessions);
  check_sessions(c.t.state);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].size(), 2u);
  // Used up by one request. The 404 still makes a pass, with an empty list, so the hook hears that
  // there are no sessions.
  c.fake.fault("/sessions", Fault::reply(404).once());
  check_sessions(c.t.state);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[1].empty()) << "no sessions feature: an empty list, no warning";
  EXPECT_EQ(log.since_mark().find("WARN"), std::string::npos);

  // Other failures make no pass: the count stays at 2 and a warning is logged, so a failing
  // service isn't mistaken for a day without sessions.
  c.fake.fault("/sessions", Fault::reply(500, "down").once());
  check_sessions(c.t.state);
  EXPECT_EQ(passes.size(), 2u);
  EXPECT_NE(log.since_mark().find("WARN  couldn't check today's sessions: loading today's sessions failed: HTTP 500 down"),
            std::string::npos);
}

}  // namespace
}  // namespace tavro::service
