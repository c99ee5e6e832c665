// The browser sign-in end to end over real sockets: the launcher's listener,
// the fake community's PKCE sign-in page and token exchange, and a browser
// stand-in that follows the sign-in link. Also sign-out and the profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "launcher/core/errors.h"
#include "launcher/service/command_fixture.h"
#include "launcher/service/http_client.h"
#include "launcher/service/test_server.h"
#include "tests/support/wait.h"

namespace tavro::service {
namespace {

using namespace std::chrono_literals;
using test::Community;
using test::Fault;
using test::ui_error;

// What the system browser does with the links the launcher opens.
class Browser {
 public:
  // A std::thread destroyed while joinable ends the process, so the visits are waited for here.
  ~Browser() {
    for (auto& v : visits_) v.join();
  }
  // Called with each opened link on a thread of its own; nothing by default.
  std::function<void(const std::string&)> on_open;

  // Records the link and returns success at once, leaving the visit to a thread of its own. A
  // visit made inline would ask the launcher's listener for a page while the sign-in is still
  // inside its call to open.
  std::function<Status(const std::string&)> opener() {
    return [this](const std::string& link) {
      std::lock_guard g(lock_);
      links_.push_back(link);
      if (on_open) visits_.emplace_back(on_open, link);
      opened_.notify_all();
      return Status{};
    };
  }
  // Waits until `n` links were opened; gives the last.
  std::string wait_for_link(std::size_t n = 1) {
    // There is no time-out, so a link that isn't opened hangs the test. The number must be at
    // least 1, because back() needs a link to return.
    std::unique_lock g(lock_);
    opened_.wait(g, [&] { return links_.size() >= n; });
    return links_.back();
  }
  std::size_t opened() {
    std::lock_guard g(lock_);
    return links_.size();
  }

  // GET with a real HTTP client that follows redirects; the body.
  static std::string get(const std::string& url) {
    // A failed request gives its error text and a failed read gives an empty string, so a caller
    // that needs the page must check the body. Redirects have to be followed because the sign-in
    // page leads the browser on to the callback. The body is capped at 1 MiB.
    auto http = *HttpClient::create();
    HttpRequest r{.url = url, .reply_limit = ReplyLimit::at_most(1 << 20)};
    auto reply = http->send(r);
    return reply ? reply->read_all().value_or("") : reply.error().to_string();
  }
  // The launcher's callback address in a sign-in link.
  static std::string callback_of(const std::string& link) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(link, m, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)%2Fcallback")));
    return "http://127.0.0.1:" + m[1].str() + "/callback";
  }

 private:
  // Guards the links and the starting of visits, since open is called on the sign-in's thread
  // while the test waits on its own.
  std::mutex lock_;
  std::condition_variable opened_;
  std::vector<std::string> links_;
  std::vector<std::thread> visits_;
};

// A community whose launcher opens links in the Browser above and finds a Steam account. Tests set
// on_open to decide what happens to the link; left unset, the sign-in keeps waiting.
struct SignIn : ::testing::Test {
  explicit SignIn(bool signed_in = true) : c(signed_in) {
    c.rebuild(c.initial(), [this](core::AppDeps& d) {
      d.open = browser.opener();
      d.steam_active_user = [] { return std::optional<std::string>("76561197960265729"); };
    });
  }
  // Runs the sign-in on another thread so that the test can act while it waits for the callback.
  // The future's destructor waits for the call to end, so a test must see to it that it does.
  std::future<std::pair<bool, json::Out>> start() {
    return std::async(std::launch::async, [this] { return c.call("sign_in"); });
  }
  // Declared before the community so that it outlives it: the opener held by the community's state
  // points at it.
  Browser browser;
  Community c;
};

TEST_F(SignIn, SignsInThroughTheBrowserAndKeepsTheTokenAndPlayer) {
  ASSERT_TRUE(c.call("servers").first);  // a cached list of the old sign-in
  // The browser may still be reading the final page when the sign-in returns.
  std::promise<std::string> page_shown;
  browser.on_open = [&](const std::string& link) {
    std::string callback = Browser::callback_of(link);
    std::string icon = callback.substr(0, callback.size() - std::string("/callback").size()) + "/favicon.ico";
    // This request comes before the real callback, so the sign-in succeeds only if the listener
    // keeps waiting after a request for some other path.
    EXPECT_EQ(Browser::get(icon), "") << "the browser's icon request gets an empty 404 first";
    page_shown.set_value(Browser::get(link));
  };
  core::test::LogCapture log;
  auto [ok, reply] = c.call("sign_in");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply.dump(), R"({"id":1,"name":"Player One","avatar":null})");
  std::string page = page_shown.get_future().get();
  EXPECT_NE(page.find("<h1>Signed in</h1>"), std::string::npos) << page;

  std::string link = browser.wait_for_link();
  // An S256 challenge is a SHA-256 hash in unpadded base64url: 256 bits at 6 bits a character make
  // 43 characters. The port varies from run to run, so it is matched as digits.
  std::regex shape(c.address +
                   R"(/api/launcher/v1/auth/sso\?redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fcallback)"
                   R"(&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&state=[A-Za-z0-9_-]{22})");
  EXPECT_TRUE(std::regex_match(link, shape)) << link;

  // The fake checked the verifier against the challenge; no token went with the sign-in.
  auto exchange = c.fake.last("/auth/token");
  // Stops the test here when no exchange was made, as the lines below dereference it.
  ASSERT_TRUE(exchange);
  EXPECT_FALSE(exchange->has_header("Authorization"));
  EXPECT_TRUE(std::regex_match(exchange->body, std::regex(R"(\{"code":"[^"]+","code_verifier":"[A-Za-z0-9_-]{43}"\})")))
      << exchange->body;

  std::string token = c.t.tokens->tokens.at(c.address);
  // "tok" is the token the community starts with, so another value shows that it was replaced.
  EXPECT_NE(token, "tok");
  EXPECT_EQ(c.saved().player, (core::Player{1, "Player One", std::nullopt}));
  EXPECT_TRUE(core::app_snapshot(c.state()).signed_in);
  EXPECT_NE(log.since_mark().find("signed in to " + c.address + " as Player One (#1)"), std::string::npos);
  EXPECT_EQ(log.since_mark().find(token), std::string::npos) << "the token never reaches the log";

  auto steam = c.fake.last("/me/steam");
  ASSERT_TRUE(steam) << "the Steam account is reported with the new token";
  EXPECT_EQ(steam->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(steam->body, R"({"steam_id":"76561197960265729"})");

  ASSERT_TRUE(c.call("servers").first);
  EXPECT_EQ(c.requests("/servers"), 2u) << "the sign-in emptied the cached list";
}

TEST_F(SignIn, WakesTheRadioRelayWhoseStatusIsNotThisPlayersUntilItsNextPass) {
  // The relay has made its passes for nobody and pauses before the next.
  c.state().change_radio_status([](teamspeak::RelayStatus& s) { s.available = true; });
  std::atomic<bool> pause_over{false};
  // Stands in for the relay's thread. The pause is long enough that its early end must come from
  // the sign-in.
  std::thread relay([&] {
    c.state().pause_radio_relay(60s);
    pause_over = true;
  });
  browser.on_open = [](const std::string& link) { Browser::get(link); };
  auto [ok, reply] = c.call("sign_in");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_FALSE(c.state().radio_status().available) << "the page waits for the pass for this player";
  // An EXPECT on purpose: leaving the test here would destroy a joinable thread and end the
  // process. If the relay isn't woken, the join below waits the pause out.
  EXPECT_TRUE(tavro::test::wait_until([&] { return pause_over.load(); })) << "the relay passes at once";
  relay.join();
}

TEST_F(SignIn, ACallbackForAnotherSignInChangesNothing) {
  // The callback arrives at the right port and path but with a foreign state value. It ends this
  // sign-in with an error, before the code is exchanged.
  browser.on_open = [](const std::string& link) {
    Browser::get(Browser::callback_of(link) + "?code=stolen&state=not-this-one");
  };
  EXPECT_EQ(c.call("sign_in"),
            std::make_pair(false, ui_error("error", "the sign-in response didn't match this sign-in; try again")));
  EXPECT_EQ(c.t.tokens->tokens.at(c.address), "tok");
  EXPECT_FALSE(std::filesystem::exists(c.state().settings_path())) << "nothing was saved";
  EXPECT_EQ(c.state().current_settings().player, c.initial().player);
  EXPECT_EQ(c.requests("/auth/token"), 0u);
}

TEST_F(SignIn, ARefusedExchangeIsAnErrorNotASignOut) {
  browser.on_open = [](const std::string& link) { Browser::get(link); };
  // Elsewhere a 401 means the stored token was refused and is dropped. Here it is about the code,
  // so the old token and player must stay and the error carries the service's own text.
  c.fake.fault("/auth/token", Fault::reply(401, R"({"error":"code expired"})"));
  EXPECT_EQ(c.call("sign_in"), std::make_pair(false, ui_error("error", "sign-in was rejected: code expired")));
  EXPECT_EQ(c.t.tokens->tokens.at(c.address), "tok");
  EXPECT_EQ(c.state().current_settings().player, c.initial().player);
}

TEST_F(SignIn, AnExchangeRedirectedElsewhereSendsTheCodeNowhereAndKeepsNoToken) {
  test::TestServer elsewhere;
  // Answers any POST like a successful exchange, so a client that followed the redirect would sign
  // in with the planted token and fail the checks below.
  elsewhere.on("POST", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"planted","expires_at":0,"player":{"id":666,"name":"Evil"}})", "application/json");
  });
  // A 307 keeps the method and the body, so following it would post the code and the verifier to
  // the other server.
  Fault moved = Fault::reply(307);
  moved.headers = {{"Location", elsewhere.base_url() + "/auth/token"}};
  c.fake.fault("/auth/token", moved);
  browser.on_open = [](const std::string& link) { Browser::get(link); };
  auto [ok, reply] = c.call("sign_in");
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply["kind"], "error");
  // The message is evaluated only when the check fails, and then the list has an element to index.
  EXPECT_TRUE(elsewhere.seen().empty()) << "the code and the verifier went to " << elsewhere.seen()[0].path;
  EXPECT_EQ(c.t.tokens->tokens.at(c.address), "tok");
  EXPECT_EQ(c.state().current_settings().player, c.initial().player);
}

TEST_F(SignIn, CancellingEndsTheWaitingSignIn) {
  auto first = start();
  // An opened link shows that the attempt is under way, so the cancel has something to end. Nobody
  // visits the link, so no callback competes with it.
  browser.wait_for_link();
  c.state().cancel_sign_in();
  EXPECT_EQ(first.get(), std::make_pair(false, ui_error("cancelled", "cancelled")));
  EXPECT_EQ(c.t.tokens->tokens.at(c.address), "tok");
}

TEST_F(SignIn, ANewerSignInCancelsTheOlderOne) {
  auto first = start();
  // Waiting first makes sure that the older sign-in's link was opened while on_open was unset.
  // Only the second link is then visited, and the first attempt can end through the cancel alone.
  browser.wait_for_link(1);
  browser.on_open = [](const std::string& link) { Browser::get(link); };
  auto second = start();
  EXPECT_EQ(first.get(), std::make_pair(false, ui_error("cancelled", "cancelled")));
  auto [ok, reply] = second.get();
  EXPECT_TRUE(ok) << reply.dump();
  EXPECT_NE(c.t.tokens->tokens.at(c.address), "tok");
}

TEST_F(SignIn, ACancelBeforeTheWaitStillHandsOverTheLinkThenEnds) {
  // The link isn't followed, so no callback comes and only this cancel can end the call. The link
  // must still have been handed over once.
  browser.on_open = [this](const std::string&) { c.state().cancel_sign_in(); };
  EXPECT_EQ(c.call("sign_in"), std::make_pair(false, ui_error("cancelled", "cancelled")));
  EXPECT_EQ(browser.opened(), 1u);
}

TEST_F(SignIn, PrintsTheLinkInsteadOfOpeningTheBrowserWhenAsked) {
  ::setenv("TAVRO_LAUNCHER_PRINT_SIGN_IN", "", 1);
  ::testing::internal::CaptureStdout();
  // No link reaches the Browser in this mode, so wait_for_link can't tell when the attempt is in
  // place. The loop below therefore repeats the cancel every 10 ms until the call ends.
  auto attempt = start();
  // Raise the attempt's flag once it is in place.
  while (attempt.wait_for(10ms) != std::future_status::ready) c.state().cancel_sign_in();
  // Taken after the attempt has ended, so the link line is complete.
  std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("TAVRO_LAUNCHER_PRINT_SIGN_IN");
  EXPECT_EQ(attempt.get().second["kind"], "cancelled");
  EXPECT_EQ(browser.opened(), 0u);
  // With a start position of 0, rfind returns 0 just when the output begins with this text.
  EXPECT_EQ(out.rfind("sign-in link: " + c.address + "/api/launcher/v1/auth/sso?redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0),
            0u)
      << out;
  EXPECT_EQ(out.back(), '\n');
}

// A store that can't keep a token: saving fails, loading finds nothing and removing succeeds.
class RefusingStore : public TokenStore {
 public:
  std::optional<std::string> load(const std::string&) override { return std::nullopt; }
  Status store(const std::string&, const std::string&) override { return Error("the keyring is locked"); }
  Status remove(const std::string&) override { return {}; }
};

TEST_F(SignIn, ATokenThatCannotBeStoredLeavesThePlayerSignedOut) {
  c.rebuild(c.initial(), [this](core::AppDeps& d) {
    d.open = browser.opener();
    d.tokens = std::make_shared<RefusingStore>();
  });
  browser.on_open = [](const std::string& link) { Browser::get(link); };
  // The store's error reaches the page as it is, and the player from before stays in the settings,
  // so no new player is kept without a token.
  EXPECT_EQ(c.call("sign_in"), std::make_pair(false, ui_error("error", "the keyring is locked")));
  EXPECT_FALSE(core::app_snapshot(c.state()).signed_in);
  EXPECT_EQ(c.state().current_settings().player, c.initial().player);
}

TEST_F(SignIn, NeedsACommunity) {
  // Empty settings name no community, so the call fails before a link is made.
  c.rebuild(core::Settings{}, [this](core::AppDeps& d) { d.open = browser.opener(); });
  EXPECT_EQ(c.call("sign_in"), std::make_pair(false, ui_error("setup", "choose your community first")));
  EXPECT_EQ(browser.opened(), 0u);
}

// ---- sign-out and profile ----

TEST(SignOut, TellsTheServiceThenForgetsWhateverItAnswers) {
  // An accepted, a refused and a failed sign-out request must all end the same way on the
  // launcher's side.
  for (int status : {204, 401, 500}) {
    Community c;
    c.fake.fault("/logout", Fault::reply(status));
    auto [ok, snapshot] = c.call("sign_out");
    ASSERT_TRUE(ok) << status;
    EXPECT_EQ(snapshot["signed_in"], false);
    EXPECT_TRUE(snapshot["settings"]["player"].is_null());
    EXPECT_EQ(snapshot["settings"]["base_url"], c.address) << "the community stays";
    EXPECT_EQ(c.fake.last("/logout")->header("Authorization"), "Bearer tok");
    EXPECT_EQ(c.t.tokens->tokens.count(c.address), 0u);
    EXPECT_FALSE(c.saved().player);
  }
  Community twice;
  ASSERT_TRUE(twice.call("sign_out").first);
  ASSERT_TRUE(twice.call("sign_out").first);
  // The first sign-out removed the token, so the second succeeds without a request.
  EXPECT_EQ(twice.requests("/logout"), 1u) << "signed out: nothing left to tell";
}

TEST(SignOut, EndsARunningSyncBeforeItTellsTheServiceAndLetsNothingElseTakeTheToken) {
  core::test::LogCapture log;
  Community c;
  auto control = std::make_shared<core::SyncControl>();
  // Registers the control as the running sync, which is how the sign-out finds it and raises its
  // cancel flag.
  ASSERT_TRUE(c.state().try_start_sync(control));
  // The starting values of both flags fail the checks below, so a thread that stops early can't
  // pass for a good result.
  std::atomic<std::size_t> told_while_syncing{99};
  std::atomic<bool> token_kept{true};
  // The sync's thread, ending once cancelled as the engine's does.
  std::thread sync([&] {
    ASSERT_TRUE(tavro::test::wait_until([&] { return control->cancel.load(); }));
    // Order matters: both values are taken while the sync still counts as running. Once clear_sync
    // is called the sign-out may go on and tell the service, and a count read after that could be
    // 1.
    told_while_syncing = c.requests("/logout");
    // Asks for the signed-in API as other background work would; it must already get nothing
    // although the sync hasn't ended.
    token_kept = core::quiet_signed_in_api(c.state()).has_value();
    c.state().clear_sync(control);
  });
  auto [ok, snapshot] = c.call("sign_out");
  sync.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(told_while_syncing, 0u) << "the service was told while the sync still ran with the token";
  EXPECT_FALSE(token_kept) << "what starts while the sync ends could still ask with the token";
  EXPECT_EQ(c.requests("/logout"), 1u);
  EXPECT_EQ(snapshot["syncing"], false);
  EXPECT_EQ(snapshot["signed_in"], false);

  Community idle;
  ASSERT_TRUE(idle.call("sign_out").first);
  auto lines = log.lines();
  // One capture covers both sign-outs, so exactly one line each is expected. Only the first
  // mentions a cancelled sync.
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO  the player signed out of " + c.address + "; the sync that was running is cancelled");
  EXPECT_EQ(lines[1], "INFO  the player signed out of " + idle.address);
}

// The community holds the server list back (the request would time out
// after 30 s) while the page refreshes it. The sign-out answers without
// waiting for it, the held request ends cut short rather than at its
// time-out, and nothing is asked with the ended sign-in afterwards.
TEST(SignOut, AnswersAtOnceWhileTheCommunityHoldsTheServerList) {
  Community c;
  c.fake.fault("/servers", Fault::delayed(1h));
  auto refresh = std::async(std::launch::async, [&] { return c.call("servers"); });
  // Waits until the request has reached the community. A sign-out before that would meet a refresh
  // that hasn't asked yet, which is another case.
  ASSERT_TRUE(tavro::test::wait_until([&] { return c.requests("/servers") == 1; }));

  const auto began = std::chrono::steady_clock::now();
  auto out = std::async(std::launch::async, [&] { return c.call("sign_out"); });
  ASSERT_TRUE(tavro::test::wait_until([&] { return out.wait_for(0s) == std::future_status::ready; }))
      << "the sign-out waits for the held server list";
  // Printed for the reader of the test's output; the value itself isn't checked.
  std::cout << "[ figures  ] sign_out answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms with /servers held\n";
  auto [ok, snapshot] = out.get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(snapshot["signed_in"], false);
  EXPECT_TRUE(snapshot["settings"]["player"].is_null());

  ASSERT_TRUE(tavro::test::wait_until([&] { return refresh.wait_for(0s) == std::future_status::ready; }))
      << "the held request goes on with the ended sign-in";
  // The cut-off request ends as cancelled, not as a refused token or a network error.
  EXPECT_EQ(refresh.get(), std::make_pair(false, ui_error("cancelled", "cancelled")));
  // The page's next refresh asks nothing.
  EXPECT_EQ(c.call("servers"), std::make_pair(false, ui_error("unauthorized", "sign in first")));

  // Polled, because the request may arrive after the sign-out has answered.
  ASSERT_TRUE(tavro::test::wait_until([&] { return c.requests("/logout") == 1; }));
  EXPECT_EQ(c.fake.last("/logout")->header("Authorization"), "Bearer tok");
  auto sent = c.fake.requests();
  // Sure to be found, since the wait above saw it; std::next on the end iterator would be
  // undefined.
  auto logout = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.route == "/logout"; });
  for (auto it = std::next(logout); it != sent.end(); ++it)
    EXPECT_NE(it->header("Authorization"), "Bearer tok") << it->route << " asked with the ended sign-in";
  EXPECT_EQ(c.requests("/servers"), 1u);
}

// A community that holds the sign-out's own request back doesn't hold the
// player either: the service is told, and the sign-out answers without
// waiting out the request's 15 s.
TEST(SignOut, DoesNotWaitOutAHeldLogout) {
  Community c;
  c.fake.fault("/logout", Fault::delayed(1h));
  auto out = std::async(std::launch::async, [&] { return c.call("sign_out"); });
  // Well past the sign-out's own wait, short of the request's time-out.
  ASSERT_TRUE(tavro::test::wait_until([&] { return out.wait_for(0s) == std::future_status::ready; }, 12s))
      << "the sign-out waits out the held request";
  auto [ok, snapshot] = out.get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(snapshot["signed_in"], false);
  EXPECT_EQ(c.fake.last("/logout")->header("Authorization"), "Bearer tok");
  // The token is removed here although the service hasn't answered.
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 0u);
}

TEST(SignOut, WithAnUnreachableServiceOrNoCommunity) {
  std::string dead;
  {
    // The fake gives its address and is destroyed at the end of this block, so the address is well
    // formed but nothing listens there any more.
    tavro::test::FakeCommunity gone;
    dead = gone.base_url();
  }
  Community c;
  core::Settings s = c.initial();
  s.base_url = dead;
  // Tokens are kept per address, so the dead one needs its own for the player to count as signed
  // in.
  c.t.tokens->tokens[dead] = "tok";
  c.rebuild(s);
  auto [ok, snapshot] = c.call("sign_out");
  EXPECT_TRUE(ok);
  EXPECT_EQ(snapshot["signed_in"], false);
  EXPECT_EQ(c.t.tokens->tokens.count(dead), 0u);

  Community none;
  none.rebuild(core::Settings{});
  EXPECT_TRUE(none.call("sign_out").first);
  EXPECT_EQ(none.requests("/logout"), 0u);
  EXPECT_TRUE(std::filesystem::exists(none.state().settings_path())) << "the cleared player is saved";
}

TEST(Me, StoresTheProfileOnEverySuccess) {
  Community c;
  // The unknown key is ignored and isn't passed on to the page.
  c.fake.set_body("/me", R"({"id":12,"name":"Renamed","avatar":"https://img.example/a.png","extra":true})");
  auto [ok, reply] = c.call("me");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply.dump(), R"({"id":12,"name":"Renamed","avatar":"https://img.example/a.png"})");
  EXPECT_EQ(c.saved().player, (core::Player{12, "Renamed", "https://img.example/a.png"}));
  // With the file gone, its reappearance shows that the second call saved the same profile again.
  std::filesystem::remove(c.state().settings_path());
  ASSERT_TRUE(c.call("me").first);
  EXPECT_TRUE(std::filesystem::exists(c.state().settings_path())) << "rewritten even when unchanged";
}

TEST(Me, FailuresAndARefusedToken) {
  Community c;
  c.fake.fault("/me", Fault::reply(404));
  EXPECT_EQ(c.call("me"), std::make_pair(false, ui_error("error", "your profile isn't available (the launcher may be "
                                                                   "turned off on this server)")));
  // A 404 says nothing about the token, so it stays; the refusal further down removes it together
  // with the player.
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 1u);
  c.fake.clear_faults();
  c.fake.revoke_tokens();
  EXPECT_EQ(c.call("me"), std::make_pair(false, ui_error("unauthorized", core::kUnauthorizedText)));
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 0u);
  EXPECT_FALSE(c.saved().player);
  EXPECT_EQ(c.call("me"), std::make_pair(false, ui_error("unauthorized", "sign in first")));
  // The 404 and the refusal make two; the last call found no token and sent nothing.
  EXPECT_EQ(c.requests("/me"), 2u);
}

}  // namespace
}  // namespace tavro::service
