/*
 * Tests the shared state and the command helpers against a TestState, whose fakes count store
 * reads and server requests and supply the clock and the replies. Most tests set up settings and a
 * stored token, call a helper and then check both its answer and those counts, since a cache shows
 * only in the calls it saves. The sign-out tests go further: a fake request that blocks until
 * released lets a sign-out overtake it, with threads and futures ordered so that a failing check
 * can't leave the test hanging.
 */
#include "launcher/core/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "launcher/core/test_state.h"
#include "tests/support/wait.h"

namespace tavro::core {
namespace {

using namespace std::chrono_literals;
using test::TestState;

Settings with_community(std::string url = "https://c.example") {
  Settings s;
  s.base_url = std::move(url);
  return s;
}

// Both servers have the id 5 and differ only in name, so a lookup by id shows which of the two it
// picked.
service::ServersResp two_servers() {
  service::ServersResp r;
  r.community = "C";
  for (const char* name : {"first", "second"}) {
    service::Server s;
    s.id = 5;
    s.name = name;
    r.servers.push_back(s);
  }
  return r;
}

TEST(AppState, SnapshotWithoutCommunityNeverReadsTheStore) {
  TestState t;
  auto snap = app_snapshot(*t.state);
  EXPECT_FALSE(snap.signed_in);
  // With no address saved there is nothing to look a token up by, so the store must stay unread.
  EXPECT_EQ(t.tokens->loads, 0);
  EXPECT_EQ(snap.platform, "linux");
  EXPECT_EQ(snap.version, "1.0.0");
  EXPECT_EQ(snap.setup_current, 2u);
  EXPECT_FALSE(snap.eden_available);
}

TEST(AppState, SnapshotReadsTheStoreUntilATokenIsFound) {
  TestState t(with_community());
  EXPECT_FALSE(app_snapshot(*t.state).signed_in);
  EXPECT_FALSE(app_snapshot(*t.state).signed_in);
  // Two snapshots, two reads: each miss goes back to the store, which is how a token added later
  // gets noticed.
  EXPECT_EQ(t.tokens->loads, 2) << "a missing token is not remembered";
  t.tokens->tokens["https://c.example"] = "tok";
  EXPECT_TRUE(app_snapshot(*t.state).signed_in);
  EXPECT_TRUE(app_snapshot(*t.state).signed_in);
  // The third snapshot reads the store and finds the token; the fourth is served from the cache,
  // so the count stops at 3.
  EXPECT_EQ(t.tokens->loads, 3) << "a found token is cached";
}

TEST(AppState, SnapshotHidesTheRadioPluginKey) {
  Settings s = with_community();
  s.radio_plugin_key = "0123456789abcdef0123456789abcdef";
  TestState t(s);
  auto text = *json::dump_compact(serialize_app_snapshot(app_snapshot(*t.state)));
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  // The field stays in the JSON with an empty value, so the page sees the same shape whether or
  // not a key is set.
  EXPECT_NE(text.find(R"("radio_plugin_key":"")"), std::string::npos);
  // Position 0 pins the order of the fields as well as their values: `settings` comes first, with
  // `base_url` first inside it.
  EXPECT_EQ(text.find(R"({"settings":{"base_url":"https://c.example",)"), 0u);
  EXPECT_NE(text.find(R"(},"signed_in":false,"syncing":false,"version":"1.0.0","default_url":")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("setup_current":2,"platform":"linux","eden_available":false,"eden_connected":false,)"
                      R"("settings_reset":null})"),
            std::string::npos);
}

// Only `state` matters here: empty means no editor is connected, and any value, even an empty
// object, means one is.
struct FakeBridge : eden::EdenBridge {
  std::optional<eden::Json> state;
  std::optional<eden::Json> bridge_state() override { return state; }
  std::uint16_t port() const override { return 0; }
  std::string token() const override { return {}; }
  eden::Json editor_request(std::string_view, const eden::Json&, std::chrono::milliseconds) override { return {}; }
  void set_review_sender(eden::PushSender) override {}
};

TEST(AppState, EdenFlags) {
  test::TestState t;
  auto bridge = std::make_shared<FakeBridge>();
  // Built by hand because the test needs a state that holds a bridge; it borrows the fixture's
  // app, folder and fakes.
  AppState state(t.app, t.dir / "s.json", {}, bridge, t.deps());
  auto snap = app_snapshot(state);
  EXPECT_TRUE(snap.eden_available);
  EXPECT_FALSE(snap.eden_connected);
  bridge->state = eden::Json::object();
  EXPECT_TRUE(app_snapshot(state).eden_connected);
}

TEST(AppState, SignedInApiGuards) {
  {
    TestState t;
    test::LogCapture capture;
    auto api = signed_in_api(*t.state);
    ASSERT_FALSE(api.ok());
    // The missing community is reported before the missing token, and with a log line, while the
    // missing token below leaves the log empty.
    EXPECT_EQ(api.error(), (UiError{"setup", "choose your community first"}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARN  choose your community first"});
  }
  {
    TestState t(with_community("https://c.example/"));
    test::LogCapture capture;
    auto api = signed_in_api(*t.state);
    EXPECT_EQ(api.error(), (UiError{"unauthorized", "sign in first"}));
    EXPECT_TRUE(capture.lines().empty());
    t.tokens->tokens["https://c.example/"] = "tok";
    auto ok = signed_in_api(*t.state);
    ASSERT_TRUE(ok.ok());
    // The token was stored under the address with its slash, as the settings have it, yet the
    // client's own address has none.
    EXPECT_EQ(ok->base_url, "https://c.example");
    EXPECT_EQ(ok->token, "tok");
  }
}

TEST(AppState, QuietSignedInApiLogsNothing) {
  TestState t;
  test::LogCapture capture;
  EXPECT_FALSE(quiet_signed_in_api(*t.state)) << "no community";
  ASSERT_TRUE(t.state->change_settings([](Settings& s) { s.base_url = "https://c.example/"; }).ok());
  EXPECT_FALSE(quiet_signed_in_api(*t.state)) << "no token";
  t.tokens->tokens["https://c.example/"] = "tok";
  auto failing = t.deps();
  failing.http_client = [] { return Result<std::shared_ptr<service::HttpClient>>(Error("no TLS")); };
  // A second state with the same settings and token but a failing client factory, so the HTTP
  // client is the one thing that can be missing.
  AppState broken(t.app, t.dir / "b.json", {t.state->current_settings(), false}, nullptr, failing);
  EXPECT_FALSE(quiet_signed_in_api(broken)) << "no HTTPS client";
  auto api = quiet_signed_in_api(*t.state);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->base_url, "https://c.example");
  EXPECT_EQ(api->token, "tok");
  // Covers all three refusals above as well as the success.
  EXPECT_TRUE(capture.lines().empty());
}

TEST(AppState, ServerListCacheByAgeAndAddress) {
  TestState t;
  t.servers_reply = two_servers();
  auto api = service::new_api_client("https://a", nullptr, "t");
  ASSERT_TRUE(fetch_servers(*t.state, api, 10s).ok());
  // The clock is moved by hand: the list fetched at 0 s is now exactly 10 s old. That passes a
  // limit of 10 s and fails the limit of 2 s below, which makes request 2.
  t.now += 10s;
  ASSERT_TRUE(fetch_servers(*t.state, api, 10s).ok());
  EXPECT_EQ(t.server_requests, 1) << "an entry exactly at the maximum age is used";
  ASSERT_TRUE(fetch_servers(*t.state, api, 2s).ok());
  EXPECT_EQ(t.server_requests, 2);
  auto other = service::new_api_client("https://b", nullptr, "t");
  ASSERT_TRUE(fetch_servers(*t.state, other, 10s).ok());
  EXPECT_EQ(t.server_requests, 3) << "another community misses the cache";

  t.servers_reply = Error("loading the server list failed: HTTP 500");
  // The list for the second address is now 60 s old: too old for 2 s, so the failing request is
  // made, but young enough for the 120 s asked for afterwards.
  t.now += 60s;
  EXPECT_FALSE(fetch_servers(*t.state, other, 2s).ok());
  // An empty list stands ready for any new request, so finding two servers proves that the answer
  // came from the cache.
  t.servers_reply = service::ServersResp{};
  auto kept = fetch_servers(*t.state, other, 120s);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->servers.size(), 2u) << "a failed request leaves the older list cached";
}

TEST(AppState, FindServerTakesTheFirstMatch) {
  TestState t;
  t.servers_reply = two_servers();
  auto api = service::new_api_client("https://a", nullptr, "t");
  EXPECT_EQ(find_server(*t.state, api, 5)->name, "first");
  auto missing = find_server(*t.state, api, 6);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "that server is no longer listed");
}

TEST(AppState, AWakeEndsTheRelaysPauseEvenBeforeItBegins) {
  TestState t;
  // Woken while in a pass: the next pause doesn't wait.
  t.state->wake_radio_relay();
  // Returns at once only because the earlier wake-up was kept in a flag; a bare notification would
  // be lost and the test would sit here for 60 s.
  t.state->pause_radio_relay(60s);
  // Woken during the pause.
  std::atomic<bool> paused_out{false};
  std::thread relay([&] {
    t.state->pause_radio_relay(60s);
    paused_out = true;
  });
  // It doesn't matter whether the thread is already waiting when the first wake-up comes, since
  // both orders end its pause.
  EXPECT_TRUE(tavro::test::wait_until([&] {
    t.state->wake_radio_relay();
    return paused_out.load();
  }));
  relay.join();
}

TEST(AppState, ForgetTokenClearsTheSession) {
  Settings s = with_community();
  s.player = Player{1, "P", std::nullopt};
  TestState t(s);
  t.tokens->tokens["https://c.example"] = "tok";
  t.servers_reply = two_servers();
  // Copied out before the sign-out, as a command under way would hold it, so it shares the flag
  // that forget_token sets.
  auto api = *signed_in_api(*t.state);
  ASSERT_TRUE(fetch_servers(*t.state, api, 10s).ok());
  forget_token(*t.state);
  EXPECT_EQ(t.tokens->removed, std::vector<std::string>{"https://c.example"});
  EXPECT_FALSE(t.state->current_settings().player);
  EXPECT_FALSE(load_settings(t.state->settings_path()).settings.player) << "saved";
  EXPECT_FALSE(t.state->cached_token("https://c.example"));
  EXPECT_FALSE(fetch_servers(*t.state, api, 10s).ok()) << "asked with the ended sign-in";
  // Still 1: the ended flag is seen before the request is made, so the refused call never reaches
  // the community.
  EXPECT_EQ(t.server_requests, 1);
  // The next player's client misses the cache.
  t.tokens->tokens["https://c.example"] = "next";
  ASSERT_TRUE(fetch_servers(*t.state, *signed_in_api(*t.state), 10s).ok());
  EXPECT_EQ(t.server_requests, 2) << "the server list cache was emptied";
}

// A server-list request the community holds back, as the test lets it go.
struct HeldServerList {
  TestState t{with_community()};
  std::mutex lock;
  std::condition_variable changed;
  int asked = 0;
  bool released = false;

  // The fixture's state is replaced by one whose server-list request blocks, since the
  // dependencies are fixed once a state is made.
  HeldServerList() {
    t.tokens->tokens["https://c.example"] = "tok";
    AppDeps deps = t.deps();
    deps.get_servers = [this](const service::ApiClient&) -> Result<service::ServersResp> {
      std::unique_lock held(lock);
      // Counted before the wait, so a test can tell that a request is under way while it is still
      // held back.
      ++asked;
      changed.notify_all();
      changed.wait(held, [&] { return released; });
      return two_servers();
    };
    t.state = std::make_shared<AppState>(t.app, t.state->settings_path(),
                                         LoadedSettings{t.state->current_settings(), false}, nullptr, deps);
  }
  // Lets go of any request still blocked, so that its thread can end.
  ~HeldServerList() { release(); }
  void release() {
    std::lock_guard held(lock);
    released = true;
    changed.notify_all();
  }
  int requests() {
    std::lock_guard held(lock);
    return asked;
  }
};

TEST(AppState, ForgettingTheSignInNeverWaitsForAServerListRequest) {
  HeldServerList h;
  auto api = *signed_in_api(*h.t.state);
  auto listing = std::async(std::launch::async, [&] { return fetch_servers(*h.t.state, api, 10s); });
  auto forgetting = std::async(std::launch::async, [&] {
    // Waits for the request to be in flight; a sign-out before it would be caught by the earlier
    // check and the late list never tested.
    EXPECT_TRUE(tavro::test::wait_until([&] { return h.requests() == 1; }));
    forget_token(*h.t.state);
  });
  // However the test ends, the list comes before the futures are waited for.
  struct Release {
    HeldServerList& h;
    // Locals are destroyed in reverse order, so this runs before the two futures, whose
    // destructors wait for their threads. Without it a failed ASSERT would wait for a list that
    // never comes.
    ~Release() { h.release(); }
  } release{h};
  EXPECT_TRUE(tavro::test::wait_until([&] { return forgetting.wait_for(0s) == std::future_status::ready; }))
      << "the sign-in is forgotten only once the community answers";
  ASSERT_TRUE(api.sign_in_ended && api.sign_in_ended->load()) << "the requests of the ended sign-in go on";

  // The list that comes afterwards was asked for with the ended sign-in: it
  // is nobody's, and isn't kept for the next player.
  h.release();
  auto late = listing.get();
  ASSERT_FALSE(late.ok());
  // The request itself succeeded; the failure comes from the check made after the reply, just
  // before the list would be stored.
  EXPECT_TRUE(late.error().is(Marker::cancelled));
  h.t.tokens->tokens["https://c.example"] = "tok2";
  auto next = *signed_in_api(*h.t.state);
  EXPECT_FALSE(next.sign_in_ended->load()) << "a new sign-in is not ended";
  ASSERT_TRUE(fetch_servers(*h.t.state, next, 10s).ok());
  // The second request shows that the late list wasn't cached. It doesn't block, because
  // `released` stays true.
  EXPECT_EQ(h.requests(), 2);
}

TEST(AppState, ForgetTokenWithoutCommunityStillClearsAndSaves) {
  Settings s;
  s.player = Player{1, "P", std::nullopt};
  TestState t(s);
  forget_token(*t.state);
  // With no address there is no store entry to remove, but the player is still dropped and the
  // settings written.
  EXPECT_TRUE(t.tokens->removed.empty());
  EXPECT_FALSE(t.state->current_settings().player);
  EXPECT_TRUE(std::filesystem::exists(t.state->settings_path()));
}

TEST(AppState, ServiceFailureForgetsOnlyOnUnauthorized) {
  TestState t(with_community());
  t.tokens->tokens["https://c.example"] = "tok";
  EXPECT_EQ(service_failure(*t.state, Error("boom")).kind, "error");
  // An ordinary failure must leave the player signed in; only the unauthorized marker costs them
  // the stored token.
  EXPECT_TRUE(t.tokens->removed.empty());
  EXPECT_EQ(service_failure(*t.state, unauthorized()).kind, "unauthorized");
  EXPECT_EQ(t.tokens->removed.size(), 1u);
}

TEST(AppState, RequireArmaExe) {
  TestState t;
  Settings s;
  EXPECT_EQ(require_arma_exe(s).error().kind, "setup");
  // The path exists in this case, so the check has to ask for a file and not merely for something
  // at that path.
  s.arma_exe = t.dir.path().string();  // a folder does not count
  EXPECT_EQ(require_arma_exe(s).error().message, "set where Arma 3 is installed first");
  s.arma_exe = t.dir.write("arma3_x64.exe", "").string();
  EXPECT_EQ(*require_arma_exe(s), *s.arma_exe);
}

TEST(AppState, FailedSaveKeepsTheChangeInMemory) {
  TestState t;
  // Makes the settings path a folder with something in it, so that no file can be written in its
  // place and the save fails.
  std::filesystem::create_directories(t.state->settings_path() / "x");
  auto r = t.state->update_settings([](Settings& s) { s.community = "kept"; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, "error");
  EXPECT_EQ(t.state->current_settings().community, "kept");
}

}  // namespace
}  // namespace tavro::core
