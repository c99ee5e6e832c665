// Direct mode against the fake community service over real loopback HTTP:
// single passes of the worker first, then the plugin as TeamSpeak drives it
// (init, the audio thread, the menu, shutdown), with the clock and the
// pause between passes in the test's hands.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "radio_plugin/clip/clip.h"
#include "radio_plugin/src/direct.h"
#include "radio_plugin/src/platform.h"
#include "radio_plugin/src/plugin.h"
#include "radio_plugin/test/support.h"
#include "tests/support/fake_service/fake_community.h"
#include "tests/support/temp_dir.h"

namespace tavro::radio {
namespace {

using tavro::test::Fault;
using tavro::test::FakeCommunity;

constexpr std::uint64_t T = 1'700'000'000'000;  // the wall clock of the tests

std::string status_doc(bool in_game, const std::string& calls = "[]") {
  return std::string(R"({"enabled":true,"consent":true,"verified":true,"in_game":)") + (in_game ? "true" : "false") +
         R"(,"calls":)" + calls + "}";
}

// 100 frames of 10 ms stereo from `t0` on; the samples the ring keeps.
std::vector<std::int16_t> feed_voice(const std::function<void(std::uint64_t, const std::vector<std::int16_t>&)>& push,
                                     std::uint64_t t0) {
  std::vector<std::int16_t> kept;
  for (int f = 0; f < 100; ++f) {
    std::vector<std::int16_t> frame(960);
    for (int i = 0; i < 480; ++i) {
      frame[static_cast<std::size_t>(2 * i)] = static_cast<std::int16_t>((f * 37 + i) % 200 - 100);
      frame[static_cast<std::size_t>(2 * i + 1)] = 9999;  // the second channel is never taken
    }
    for (int i = 0; i < 480; i += 3) {
      const int sum = frame[static_cast<std::size_t>(2 * i)] + frame[static_cast<std::size_t>(2 * i + 2)] +
                      frame[static_cast<std::size_t>(2 * i + 4)];
      kept.push_back(static_cast<std::int16_t>(sum / 3));
    }
    push(t0 + static_cast<std::uint64_t>(f) * 10, frame);
  }
  return kept;
}

// One DirectState talking to the fake, with a steady clock the test moves.
struct Pass {
  Pass() {
    auto t = open_http_session();
    state = std::make_shared<DirectState>(fake.base_url(), std::shared_ptr<ServiceTransport>(std::move(*t)), capture,
                                          [this] { return steady; });
    token = fake.add_token();
    state->token = token;
  }
  bool run(std::uint64_t now = T, bool launcher = false) { return direct_cycle(*state, now, launcher); }
  std::size_t requests() { return fake.requests().size(); }

  FakeCommunity fake;
  std::shared_ptr<CaptureRing> capture = std::make_shared<CaptureRing>();
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
  std::shared_ptr<DirectState> state;
  std::string token;
};

TEST(DirectPass, WithoutATokenNothingIsAsked) {
  Pass p;
  p.state->token.reset();
  p.state->armed = true;
  p.capture->arm_until(T + 6000);
  EXPECT_TRUE(p.run());
  EXPECT_EQ(p.capture->armed_until(), 0u);  // disarmed once
  EXPECT_FALSE(p.state->armed);
  EXPECT_TRUE(p.run());
  EXPECT_FALSE(p.state->signed_in);
  EXPECT_EQ(p.requests(), 0u);
}

TEST(DirectPass, StandsDownWhileTheLauncherTalks) {
  Pass p;
  p.fake.set_body("/radio", status_doc(true));
  p.run();
  EXPECT_TRUE(p.state->armed);
  const std::size_t before = p.requests();
  EXPECT_TRUE(p.run(T + 2000, true));
  EXPECT_EQ(p.requests(), before);
  EXPECT_TRUE(p.state->launcher_active);
  EXPECT_FALSE(p.state->armed);                        // reads false...
  EXPECT_EQ(p.capture->armed_until(), T + 6000);       // ...but the launcher's arming is left alone
}

TEST(DirectPass, UploadsTheWantedCallAndReports) {
  Pass p;
  p.fake.set_body("/radio", status_doc(true));
  ASSERT_TRUE(p.run(T - 100));
  EXPECT_TRUE(p.state->armed);
  EXPECT_EQ(p.capture->armed_until(), T - 100 + 6000);
  const auto kept = feed_voice(
      [&](std::uint64_t t, const std::vector<std::int16_t>& f) { p.capture->on_captured_voice(t, f.data(), f.size(), 2, 2); },
      T);
  p.fake.set_body("/radio", status_doc(true, R"([{"started_ms":1700000000000,"duration_ms":1000},{"started_ms":-1,"duration_ms":5}])"));
  p.fake.clear_requests();
  ASSERT_TRUE(p.run(T + 1000));

  auto clip = p.fake.last("/radio/clips/1700000000000");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, encode_wav(normalise_clip(kept)));
  EXPECT_EQ(clip->header("Content-Type"), "audio/wav");
  EXPECT_EQ(clip->header("Authorization"), "Bearer " + p.token);
  EXPECT_EQ(clip->header("User-Agent"), "tavro-radio/0.2.0");
  EXPECT_EQ(p.state->sent, 1u);
  EXPECT_EQ(p.state->error, std::nullopt);
  auto report = p.fake.last("/radio/report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->body,
            R"({"armed":true,"available":true,"error":null,"notice_seen":true,"os":"teamspeak-plugin",)"
            R"("plugin_connected":true,"sent":1})");
  // Done: the next pass cuts nothing again.
  p.fake.clear_requests();
  p.run(T + 3000);
  EXPECT_EQ(p.fake.count("/radio/clips/*"), 0u);
}

TEST(DirectPass, TheServiceRefusingTheTokenDropsIt) {
  for (int status : {401, 403}) {
    Pass p;
    p.fake.set_body("/radio", status_doc(true));
    p.run();
    p.fake.fault("/radio", Fault::reply(status, R"({"error":"revoked"})"));
    EXPECT_FALSE(p.run(T + 2000));
    EXPECT_EQ(p.state->token, std::nullopt);
    EXPECT_FALSE(p.state->signed_in);
    EXPECT_FALSE(p.state->armed);
    EXPECT_EQ(p.capture->armed_until(), 0u);
    EXPECT_EQ(p.state->enabled, std::nullopt);
    EXPECT_EQ(p.state->error, std::nullopt);
    const std::size_t before = p.requests();
    EXPECT_TRUE(p.run(T + 4000));
    EXPECT_EQ(p.requests(), before);  // idle until a new sign-in
  }
}

TEST(DirectPass, StatusRequestOutcomes) {
  struct Case {
    Fault fault;
    std::optional<bool> enabled;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {Fault::reply(404), false, std::nullopt},
      {Fault::reply(204), std::nullopt, "Ostrel's server answered HTTP 204: "},
      {Fault::reply(500, R"({"error":"down"})"), std::nullopt, "Ostrel's server answered HTTP 500: down"},
      {Fault::reply(200, R"({"enabled":true})"), std::nullopt,
       "Ostrel's server answered oddly: missing field `consent` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    Pass p;
    p.fake.set_body("/radio", status_doc(true));
    p.run();
    p.fake.fault("/radio", c.fault);
    p.fake.clear_requests();
    EXPECT_TRUE(p.run(T + 2000));
    EXPECT_EQ(p.state->enabled, c.enabled) << c.fault.status;
    EXPECT_EQ(p.state->error, c.error) << c.fault.status;
    EXPECT_FALSE(p.state->armed);
    EXPECT_EQ(p.capture->armed_until(), 0u);
    EXPECT_FALSE(p.state->verified);
    EXPECT_EQ(p.fake.count("/radio/report"), 0u) << c.fault.status;  // no report while not known to be on
    EXPECT_EQ(p.state->token, p.token);
  }
}

TEST(DirectPass, ANoReplyIsCouldntReach) {
  Pass p;
  p.fake.fault("/radio", Fault::truncated(0));
  p.fake.set_body("/radio", status_doc(true));
  p.run();
  ASSERT_TRUE(p.state->error);
  EXPECT_TRUE(p.state->error->starts_with("couldn't reach Ostrel's server: ")) << *p.state->error;
  EXPECT_EQ(p.state->enabled, std::nullopt);
}

TEST(DirectPass, ConsentIsKeptOnlyWhenEnabledAndVerified) {
  Pass p;
  p.fake.set_body("/radio", R"({"enabled":true,"consent":true,"verified":false,"in_game":true})");
  p.run();
  EXPECT_EQ(p.state->enabled, true);
  EXPECT_EQ(p.state->consent, std::nullopt);
  EXPECT_FALSE(p.state->armed);
  EXPECT_EQ(p.fake.count("/radio/report"), 1u);  // enabled: reported
}

TEST(DirectPass, UploadOutcomes) {
  Pass p;
  p.fake.set_body("/radio", status_doc(true));
  p.run(T - 100);
  feed_voice([&](std::uint64_t t, const std::vector<std::int16_t>& f) { p.capture->on_captured_voice(t, f.data(), f.size(), 2, 2); }, T);
  // Three calls over the same voice, each answered its own way.
  p.fake.set_body("/radio", status_doc(true, R"([[1700000000000,1000],[1700000000010,900],[1700000000020,800]])"));
  p.fake.fault("/radio/clips/1700000000000", Fault::reply(413, R"({"error":"too long"})"));
  p.fake.fault("/radio/clips/1700000000010", Fault::reply(500, "oops").once());
  p.fake.fault("/radio/clips/1700000000020", Fault::reply(401, R"({"error":"who"})").once());
  p.run(T + 1000);
  EXPECT_EQ(p.state->refused, "HTTP 413 too long");
  EXPECT_EQ(p.state->error, "Ostrel's server answered HTTP 401: who");  // the later failure's text
  EXPECT_EQ(p.state->token, p.token);                                   // a 401 to an upload keeps the token
  EXPECT_EQ(p.fake.last("/radio/report")->body,
            R"({"armed":true,"available":true,"error":"Ostrel's server answered HTTP 401: who","notice_seen":true,)"
            R"("os":"teamspeak-plugin","plugin_connected":true,"sent":0})");
  // The failed two are tried again; the refused one is done.
  p.fake.clear_requests();
  p.run(T + 3000);
  EXPECT_EQ(p.fake.count("/radio/clips/1700000000000"), 0u);
  EXPECT_EQ(p.fake.count("/radio/clips/1700000000010"), 1u);
  EXPECT_EQ(p.fake.count("/radio/clips/1700000000020"), 1u);
  EXPECT_EQ(p.state->sent, 2u);
  EXPECT_EQ(p.state->error, std::nullopt);
  EXPECT_EQ(p.fake.last("/radio/report")->body,
            R"({"armed":true,"available":true,"error":"Tavro turned a clip away: HTTP 413 too long","notice_seen":true,)"
            R"("os":"teamspeak-plugin","plugin_connected":true,"sent":2})");
}

TEST(DirectPass, ReportsChangesAtOnceAndTheSameStateEvery120Seconds) {
  Pass p;
  p.fake.set_body("/radio", status_doc(false));
  p.fake.fault("/radio/report", Fault::reply(500));  // any reply counts as delivered
  p.run();
  EXPECT_EQ(p.fake.count("/radio/report"), 1u);
  p.steady += std::chrono::seconds(119);
  p.run();
  EXPECT_EQ(p.fake.count("/radio/report"), 1u);
  p.steady += std::chrono::seconds(1);
  p.run();
  EXPECT_EQ(p.fake.count("/radio/report"), 2u);
  p.fake.set_body("/radio", status_doc(true));  // armed now: a change
  p.run();
  EXPECT_EQ(p.fake.count("/radio/report"), 3u);
  // A report without a reply is tried again at the next pass.
  Fault cut_short = Fault::reply(500, R"({"error":"half"})").once();
  cut_short.truncate_at = 2;
  p.fake.fault("/radio/report", cut_short);
  p.fake.set_body("/radio", status_doc(false));
  p.run();
  p.run();
  EXPECT_EQ(p.fake.count("/radio/report"), 5u);
}

TEST(DirectPass, SignOutResetsTheState) {
  Pass p;
  p.fake.set_body("/radio", status_doc(true));
  p.run();
  p.state->sent = 4;
  p.state->refused = "HTTP 400 no";
  send_logout(*p.state);
  auto logout = p.fake.last("/logout");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->header("Authorization"), "Bearer " + p.token);
  EXPECT_EQ(p.capture->armed_until(), 0u);
  EXPECT_EQ(p.state->token, std::nullopt);
  EXPECT_EQ(p.state->sent, 0u);
  EXPECT_EQ(p.state->refused, std::nullopt);
  EXPECT_FALSE(p.state->armed || p.state->signed_in || p.state->verified || p.state->in_game);
  EXPECT_EQ(p.state->enabled, std::nullopt);
  EXPECT_EQ(status_text(*p.state),
            "Not signed in. Choose Plugins, Tavro radio transcripts, Sign in to send my radio calls.");
  const std::size_t before = p.requests();
  send_logout(*p.state);  // without a token nothing is sent
  EXPECT_EQ(p.requests(), before);
}

// ---- the plugin as TeamSpeak drives it

// Holds the direct-mode worker between passes until the test lets it go on.
class PassGate {
 public:
  void pause(StopFlag& stop) {
    std::unique_lock lk(m_);
    ++passes_;
    changed_.notify_all();
    while (allowed_ < passes_ && !stop.raised()) changed_.wait_for(lk, std::chrono::milliseconds(10));
  }
  bool wait_passes(int n) {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, test::kGuard, [&] { return passes_ >= n; });
  }
  void next() {
    std::lock_guard lk(m_);
    ++allowed_;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int passes_ = 0;
  int allowed_ = 0;
};

class Notices {
 public:
  void show(const std::string& text) {
    std::lock_guard lk(m_);
    shown_.push_back(text);
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(m_);
    return shown_;
  }
  bool wait_for(std::size_t n) {
    return test::wait_until([&] { return shown().size() >= n; });
  }

 private:
  std::mutex m_;
  std::vector<std::string> shown_;
};

// A browser: it opens the sign-in page, which approves at once, and follows
// the answer back to the plugin's loopback listener.
tavro::Status follow_sign_in(const std::string& url) {
  const auto path_at = url.find('/', 8);
  httplib::Client service(url.substr(0, path_at));
  auto approved = service.Get(url.substr(path_at));
  if (!approved || approved->status != 302) return Error("the sign-in page didn't send the browser back");
  const std::string back = approved->get_header_value("Location");
  const auto back_path = back.find('/', 8);
  httplib::Client plugin(back.substr(0, back_path));
  auto page = plugin.Get(back.substr(back_path));
  if (!page || page->body.find("Signed in") == std::string::npos) return Error("the plugin's page didn't say so");
  return {};
}

struct Teamspeak {
  Teamspeak() {
    folder.write("tavro_radio/server", fake.base_url() + "\n");
    deps = platform_deps();
    deps.now_ms = [this] { return now.load(); };
    deps.steady_now = [] { return std::chrono::steady_clock::now(); };
    deps.plugin_dir = [this] { return std::optional(folder.path()); };
    deps.pin_module = [] {};
    deps.show_notice = [this](const std::string& t) { notices.show(t); };
    // Like a real browser, it acts after the opener has returned.
    deps.open_in_browser = [this](const std::string& url) -> tavro::Status {
      std::lock_guard lk(browser_m);
      browsers.emplace_back([this, url] {
        std::unique_lock wait(browser_m);
        browser_cv.wait(wait, [&] { return browser_open; });
        wait.unlock();
        (void)follow_sign_in(url);
      });
      return {};
    };
    deps.direct_pause = [this](StopFlag& stop) { gate.pause(stop); };
    deps.control.local_name = test::private_endpoint_name();
    deps.tcp_port = 0;
  }
  ~Teamspeak() {
    let_browser_go();
    for (auto& b : browsers) b.join();
    if (plugin) plugin->shutdown();
  }
  Plugin& start() {
    plugin = std::make_unique<Plugin>(deps);
    EXPECT_EQ(plugin->init(), 0);
    return *plugin;
  }
  void let_browser_go() {
    std::lock_guard lk(browser_m);
    browser_open = true;
    browser_cv.notify_all();
  }
  std::unique_ptr<TokenStore> tokens() { return credential_store(fake.base_url()); }

  FakeCommunity fake;
  tavro::test::TempDir folder;
  std::atomic<std::uint64_t> now{T - 100};
  PassGate gate;
  Notices notices;
  std::mutex browser_m;
  std::condition_variable browser_cv;
  bool browser_open = true;
  std::vector<std::thread> browsers;
  PluginDeps deps;
  std::unique_ptr<Plugin> plugin;
};

TEST(DirectMode, UploadsTheVoiceOfACallAndReports) {
  Teamspeak ts;
  const std::string token = ts.fake.add_token();
  ASSERT_TRUE(ts.tokens()->save(token));  // signed in on an earlier run
  ts.fake.set_body("/radio", status_doc(true));
  Plugin& plugin = ts.start();
  ASSERT_TRUE(ts.gate.wait_passes(1));
  EXPECT_TRUE(plugin.capture().armed_at(T));

  // TeamSpeak's audio thread hands over the player's voice.
  std::vector<std::int16_t> kept;
  std::thread audio([&] {
    kept = feed_voice(
        [&](std::uint64_t t, const std::vector<std::int16_t>& frame) {
          ts.now = t;
          int edited = 2;
          plugin.on_captured_voice(frame.data(), 480, 2, &edited);
        },
        T);
  });
  audio.join();

  ts.fake.set_body("/radio", status_doc(true, R"([{"started_ms":1700000000000,"duration_ms":1000}])"));
  ts.now = T + 1500;
  ts.gate.next();
  ASSERT_TRUE(ts.gate.wait_passes(2));
  auto clip = ts.fake.last("/radio/clips/1700000000000");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, encode_wav(normalise_clip(kept)));
  EXPECT_EQ(ts.fake.last("/radio/report")->body,
            R"({"armed":true,"available":true,"error":null,"notice_seen":true,"os":"teamspeak-plugin",)"
            R"("plugin_connected":true,"sent":1})");

  plugin.shutdown();  // the worker disarms what it armed
  EXPECT_EQ(plugin.capture().armed_until(), 0u);
  EXPECT_FALSE(plugin.capture().has_storage());
}

TEST(DirectMode, ARefusedTokenLeavesTheStoreToo) {
  Teamspeak ts;
  ASSERT_TRUE(ts.tokens()->save("stale"));
  ts.start();
  ASSERT_TRUE(ts.gate.wait_passes(1));  // the fake doesn't know the token: 401
  EXPECT_EQ(ts.tokens()->load(), std::nullopt);
  EXPECT_FALSE(ts.plugin->direct_state()->signed_in);
}

TEST(DirectMode, SignsInThroughTheBrowserAndOut) {
  Teamspeak ts;
  ts.fake.set_body("/radio", status_doc(false));
  Plugin& plugin = ts.start();
  ASSERT_TRUE(ts.gate.wait_passes(1));
  EXPECT_EQ(ts.fake.count("/radio"), 0u);  // no token yet: nothing asked

  plugin.on_menu_item(1);
  ASSERT_TRUE(ts.notices.wait_for(1));
  EXPECT_EQ(ts.notices.shown().at(0), kSignedInNotice);
  const auto exchange = ts.fake.last("/auth/token");
  ASSERT_TRUE(exchange);
  const auto stored = ts.tokens()->load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(plugin.direct_state()->token, stored);

  ts.gate.next();  // the next pass uses the new token
  ASSERT_TRUE(ts.gate.wait_passes(2));
  EXPECT_EQ(ts.fake.last("/radio")->header("Authorization"), "Bearer " + *stored);

  plugin.on_menu_item(2);
  ASSERT_TRUE(ts.notices.wait_for(2));
  EXPECT_EQ(ts.notices.shown().at(1), "On, and waiting: calls are only sent while you're on a Ostrel game server.");

  plugin.on_menu_item(3);
  ASSERT_TRUE(ts.notices.wait_for(3));
  EXPECT_EQ(ts.notices.shown().at(2), kSignedOutNotice);
  EXPECT_EQ(ts.fake.last("/logout")->header("Authorization"), "Bearer " + *stored);
  EXPECT_EQ(ts.tokens()->load(), std::nullopt);
  plugin.on_menu_item(2);
  ASSERT_TRUE(ts.notices.wait_for(4));
  EXPECT_EQ(ts.notices.shown().at(3),
            "Not signed in. Choose Plugins, Tavro radio transcripts, Sign in to send my radio calls.");
}

// A click just before TeamSpeak closes: the action's thread runs only once
// shutdown has stopped direct mode, if ever. The sign-out has forgotten the
// stored sign-in at the click, and the status says it has nothing to report.
TEST(DirectMode, ActionsThatRunAfterShutdownStillDoTheirPart) {
  Teamspeak ts;
  const std::string token = ts.fake.add_token();
  ASSERT_TRUE(ts.tokens()->save(token));
  std::vector<std::function<void()>> held;  // clicks come on this thread only
  ts.deps.run_detached = [&](std::function<void()> action) { held.push_back(std::move(action)); };
  Plugin& plugin = ts.start();
  ASSERT_TRUE(ts.gate.wait_passes(1));
  plugin.on_menu_item(2);
  plugin.on_menu_item(3);
  plugin.shutdown();
  // TeamSpeak may end its process here, and the actions' threads with it.
  EXPECT_EQ(ts.tokens()->load(), std::nullopt) << "the sign-out waited for its thread to forget the sign-in";
  ASSERT_EQ(held.size(), 2u);
  for (auto& action : held) action();
  EXPECT_EQ(ts.notices.shown(),
            (std::vector<std::string>{std::string(kNothingToReportNotice), std::string(kSignedOutNotice)}));
  EXPECT_EQ(ts.tokens()->load(), std::nullopt);
}

TEST(DirectMode, ASecondClickWhileSigningInShowsANotice) {
  Teamspeak ts;
  ts.browser_open = false;  // the browser takes its time
  Plugin& plugin = ts.start();
  plugin.on_menu_item(1);
  plugin.on_menu_item(1);
  ASSERT_TRUE(ts.notices.wait_for(1));
  EXPECT_EQ(ts.notices.shown().at(0), kSignInOpenNotice);
  ts.let_browser_go();
  ASSERT_TRUE(ts.notices.wait_for(2));
  EXPECT_EQ(ts.notices.shown().at(1), kSignedInNotice);
  EXPECT_EQ(ts.fake.count("/auth/token"), 1u);
}

// Runs `call` on a thread of its own; whether it returned within the guard.
bool returns(const std::function<void()>& call) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([call, done] {
    call();
    done->store(true);
  }).detach();
  return test::wait_until([&] { return done->load(); });
}

// The plugin's HTTP session, except that the radio status request waits
// until the session is cancelled: a pass on the network for as long as its
// time-outs allow.
class EndlessStatus final : public ServiceTransport {
 public:
  explicit EndlessStatus(std::unique_ptr<ServiceTransport> inner) : inner_(std::move(inner)) {}
  Result<TransportReply> request(const TransportRequest& r) override {
    if (r.method == "GET" && r.url.ends_with("/radio")) {
      std::unique_lock lk(m_);
      waiting_ = true;
      cv_.wait(lk, [&] { return cancelled_; });
      return Error("TeamSpeak is closing");
    }
    return inner_->request(r);
  }
  void cancel() override {
    {
      std::lock_guard lk(m_);
      cancelled_ = true;
    }
    cv_.notify_all();
    inner_->cancel();
  }
  bool waiting() {
    std::lock_guard lk(m_);
    return waiting_;
  }

 private:
  std::unique_ptr<ServiceTransport> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool cancelled_ = false;
};

// A sign-in that ends while a pass waits on the network waits for the pass
// without holding up TeamSpeak's thread: clicks go on being taken, and
// shutdown cancels the pass instead of waiting for it.
TEST(DirectMode, ASignInWaitingForAPassHoldsUpNeitherClicksNorShutdown) {
  Teamspeak ts;
  const std::string stored = ts.fake.add_token();
  ASSERT_TRUE(ts.tokens()->save(stored));
  EndlessStatus* session = nullptr;
  ts.deps.open_session = [&]() -> Result<std::unique_ptr<ServiceTransport>> {
    TAVRO_TRY(auto inner, open_http_session());
    auto endless = std::make_unique<EndlessStatus>(std::move(inner));
    session = endless.get();
    return std::unique_ptr<ServiceTransport>(std::move(endless));
  };
  std::atomic<int> browsers{0};
  ts.deps.open_in_browser = [&](const std::string& url) -> tavro::Status {
    if (++browsers > 1) return Error("no second browser");
    std::lock_guard lk(ts.browser_m);
    ts.browsers.emplace_back([url] { (void)follow_sign_in(url); });
    return {};
  };
  Plugin& plugin = ts.start();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(test::wait_until([&] { return session->waiting(); }));  // the pass waits

  plugin.on_menu_item(1);
  ASSERT_TRUE(test::wait_until([&] { return ts.fake.count("/auth/token") == 1; }));
  // Clicks are taken while the sign-in waits for the pass, until one finds
  // the sign-in over and starts another.
  for (int clicks = 0; browsers < 2; ++clicks) {
    ASSERT_TRUE(returns([&] { plugin.on_menu_item(1); })) << "click " << clicks;
    ASSERT_LT(clicks, 100000);
  }
  ASSERT_TRUE(returns([&] { plugin.shutdown(); }));
  EXPECT_EQ(ts.fake.count("/auth/token"), 1u);
  EXPECT_EQ(ts.tokens()->load(), stored);  // TeamSpeak closed before the new sign-in could be kept
  for (const auto& shown : ts.notices.shown()) EXPECT_NE(shown, kSignedInNotice);
}

TEST(DirectMode, WithoutAServerFileEveryItemShowsTheSameNotice) {
  Teamspeak ts;
  std::filesystem::remove(ts.folder / "tavro_radio/server");
  Plugin& plugin = ts.start();
  EXPECT_EQ(plugin.direct_state(), nullptr);
  for (int id : {1, 2, 3, 7}) plugin.on_menu_item(id);
  ASSERT_TRUE(ts.notices.wait_for(4));
  for (const auto& shown : ts.notices.shown()) EXPECT_EQ(shown, kNoServerNotice);
}

TEST(DirectMode, AServerFileItCannotUseLeavesDirectModeOff) {
  const std::string files[] = {"http://community.example\n", "", "\xFF\n", "https://\n"};
  for (const auto& content : files) {
    Teamspeak ts;
    ts.folder.write("tavro_radio/server", content);
    EXPECT_EQ(ts.start().direct_state(), nullptr) << content;
  }
}

}  // namespace
}  // namespace tavro::radio
