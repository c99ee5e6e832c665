#include "launcher/service/sign_in_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "launcher/teamspeak/port_owner.h"
#include "tests/support/pumping_peers.h"
#include "tests/support/reconnecting_peers.h"
#include "tests/support/wait.h"

namespace tavro::service {
namespace {

using namespace std::chrono_literals;

// A browser stand-in: connects, sends `request` (optionally keeping the
// connection open without a line feed), and reads the answer to its end.
class Browser {
 public:
  // `within` (when given) bounds the connect and each read.
  explicit Browser(std::uint16_t port, std::chrono::milliseconds within = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (within.count() > 0) {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(within.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>(within.count() % 1000 * 1000);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Browser() { ::close(fd_); }
  // Ends the connection both ways, as a peer that gives up.
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }
  void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return ntohs(addr.sin_port);
  }
  std::string answer() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
};

// `pause`: the browser is that long silent between its connect and its
// request, as on a busy machine.
std::string get(std::uint16_t port, const std::string& target, std::chrono::milliseconds within = {},
                std::chrono::milliseconds pause = {}) {
  Browser b(port, within);
  if (pause > 0ms) std::this_thread::sleep_for(pause);
  b.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
  return b.answer();
}

struct Wait {
  LoopbackListener listener = *LoopbackListener::open();
  std::uint16_t port = *listener.port();
  std::atomic<bool> cancel{false};
  SignInWaitOptions options;
  std::future<Result<std::string>> start(const std::string& state = "the-state") {
    return std::async(std::launch::async, [this, state] { return wait_for_sign_in(listener, state, cancel, options); });
  }
};

TEST(SignInListener, OtherPathsGet404AndTheCallbackGivesTheCode) {
  Wait w;
  auto result = w.start();
  EXPECT_EQ(get(w.port, "/favicon.ico"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string page = get(w.port, "/callback?code=abc&state=the-state");
  auto code = result.get();
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, "abc");
  EXPECT_EQ(page.find("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "), 0u);
  EXPECT_NE(page.find("<title>Tavro Launcher</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Signed in</h1><p>You can close this window and return to the launcher.</p></div>"),
            std::string::npos);
  std::size_t body = page.find("\r\n\r\n") + 4;
  EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - body) + "\r\n"), std::string::npos);
}

TEST(SignInListener, WhatACallbackMustCarry) {
  struct Case {
    std::string target;
    std::optional<std::string> code;  // none: the mismatch
  };
  const Case cases[] = {
      {"/callback?code=&state=the-state", ""},
      {"/callback?state=wrong&code=c1&state=the-state", "c1"},
      {"/callbackx?state=the-state&code=c2", "c2"},
      {"/callback?code=a+b%2Fc&state=the%2Dstate", "a b/c"},
      {"/callback?error=access_denied&state=the-state", std::nullopt},
      {"/callback?code=c3&state=the-state&state=other", std::nullopt},
      {"/callback?code=c4&state=THE-STATE", std::nullopt},
      {"/callback?code=c5", std::nullopt},
  };
  for (const auto& c : cases) {
    Wait w;
    auto result = w.start();
    std::string page = get(w.port, c.target);
    auto got = result.get();
    if (c.code) {
      ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.code) << c.target;
    } else {
      ASSERT_FALSE(got.ok()) << c.target;
      EXPECT_EQ(got.error().to_string(), "the sign-in response didn't match this sign-in; try again");
      EXPECT_NE(page.find("<h1>Sign-in failed</h1><p>Please try again from the launcher.</p>"), std::string::npos);
    }
  }
}

TEST(SignInListener, UnreadableConnectionsAreDroppedAndTheWaitGoesOn) {
  Wait w;
  w.options.read_timeout = 100ms;
  auto result = w.start();
  {
    Browser garbage(w.port);
    garbage.send("GET /callback?code=x&state=the-state \xff\xfe\r\n\r\n");
    EXPECT_EQ(garbage.answer(), "") << "not UTF-8: closed without an answer";
  }
  {
    Browser silent(w.port);
    silent.send("GET /callb");
    EXPECT_EQ(silent.answer(), "") << "no line within the read time-out";
  }
  {
    Browser flood(w.port);
    flood.send("GET /callback?" + std::string(70000, 'a'));
    EXPECT_EQ(flood.answer(), "") << "a request line far too long";
  }
  get(w.port, "/callback?code=ok&state=the-state");
  auto code = result.get();
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, "ok");
}

TEST(SignInListener, CancellingEndsTheWait) {
  Wait w;
  auto result = w.start();
  std::this_thread::sleep_for(20ms);
  w.cancel = true;
  auto got = result.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(Marker::cancelled));

  Wait already;
  already.cancel = true;
  EXPECT_TRUE(already.start().get().error().is(Marker::cancelled)) << "a flag raised before the wait ends it at once";
}

TEST(SignInListener, TheWaitEndsOnlyAfterItsDeadline) {
  Wait w;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  // The first reading sets the deadline; one exactly at it still waits.
  const std::vector<std::chrono::steady_clock::time_point> readings = {start, start + 300s, start + 300s + 1ms};
  std::atomic<std::size_t> calls{0};
  w.options.now = [&] { return readings[std::min<std::size_t>(calls++, readings.size() - 1)]; };
  auto got = w.start().get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "timed out waiting for the sign-in to finish");
  EXPECT_EQ(calls.load(), 3u);
}

// A local peer that dribbles a byte now and then and never ends its line.
class Dribbler {
 public:
  Dribbler(std::uint16_t port, std::string_view start) : browser_(port) {
    browser_.send(start);
    thread_ = std::thread([this] {
      while (!stop_) {
        browser_.send("a");
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Dribbler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    browser_.hang_up();
  }

 private:
  Browser browser_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A clock the test moves by hand; it counts its readings, so a test can wait
// for the listener to have fixed its deadline before moving it.
struct HandClock {
  std::atomic<std::int64_t> seconds{3600};
  std::atomic<int> readings{0};
  std::function<std::chrono::steady_clock::time_point()> now() {
    return [this] {
      // Counted once read: a move seen after the count comes after the reading.
      auto t = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds.load());
      ++readings;
      return t;
    };
  }
};

// Bounds how long a test waits for a result that should come at once, so a
// listener that hangs fails the test instead of stalling the run.
template <class T>
bool ends(std::future<T>& f) {
  return f.wait_for(10s) == std::future_status::ready;
}

TEST(SignInListener, APeerThatKeepsSendingCannotHoldTheWaitPastItsLimit) {
  Wait w;
  HandClock clock;
  w.options.now = clock.now();
  w.options.read_timeout = 1h;  // the peer's own limit is not what ends this
  auto result = w.start();
  Dribbler slow(w.port, "GET /callback?code=");
  std::this_thread::sleep_for(100ms);  // the listener has taken the connection
  // Under load the listener may not have started yet: moving the clock
  // before it reads its deadline would leave it waiting 300 s more.
  ASSERT_TRUE(test::wait_until([&] { return clock.readings > 0; }));
  clock.seconds += 301;
  bool ended = ends(result);
  slow.stop();
  ASSERT_TRUE(ended) << "still waiting on the slow peer";
  auto got = result.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "timed out waiting for the sign-in to finish");
}

TEST(SignInListener, CancelHoldsWhilePeersAreConnected) {
  Wait w;
  w.options.read_timeout = 1h;
  auto result = w.start();
  Browser idle(w.port);
  Dribbler slow(w.port, "GET /");
  std::this_thread::sleep_for(100ms);
  w.cancel = true;
  bool ended = ends(result);
  slow.stop();
  ASSERT_TRUE(ended) << "the cancel waited for a peer";
  EXPECT_TRUE(result.get().error().is(Marker::cancelled));
}

// The browser's callback while `idle_count` peers sit connected, and one
// more dribbles a request line that never ends when `slow` is set.
void callback_past_peers(int idle_count, bool slow) {
  Wait w;
  w.options.read_timeout = 1h;
  auto result = w.start();
  std::vector<std::unique_ptr<Browser>> idle;
  for (int i = 0; i < idle_count; ++i) idle.push_back(std::make_unique<Browser>(w.port));
  std::optional<Dribbler> dribbler;
  if (slow) dribbler.emplace(w.port, "GET /callb");
  auto page = std::async(std::launch::async, [&] { return get(w.port, "/callback?code=real&state=the-state"); });
  bool ended = ends(result);
  if (dribbler) dribbler->stop();
  for (auto& b : idle) b->hang_up();
  ASSERT_TRUE(ended) << "the callback waited behind other connections";
  auto code = result.get();
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, "real");
  EXPECT_NE(page.get().find("<h1>Signed in</h1>"), std::string::npos);
}

TEST(SignInListener, IdleAndSlowPeersDoNotDelayTheBrowsersCallback) { callback_past_peers(5, true); }

// More than the listener keeps open at once: the oldest make room.
TEST(SignInListener, ManyIdlePeersDoNotCrowdOutTheCallback) { callback_past_peers(40, false); }

// Local peers that pump bytes with no line feed, each connecting again as
// soon as it is dropped, leave the browser's callback answered and the
// cancel heard.
TEST(SignInListener, PumpingPeersHoldUpNeitherTheCallbackNorTheCancel) {
  for (bool cancel : {false, true}) {
    Wait w;
    // A peer that sent too much rests until its time is up: a short time
    // lets the pumping peers come back again and again.
    w.options.read_timeout = 200ms;
    auto result = w.start();
    test::PumpingPeers pump(w.port, 8);
    // Dropped and back: the listener is in the thick of it.
    ASSERT_TRUE(test::wait_until([&] { return pump.connections() > 16; }));
    std::future<std::string> page;
    if (cancel)
      w.cancel = true;
    else
      page = std::async(std::launch::async, [&] { return get(w.port, "/callback?code=real&state=the-state"); });
    const bool ended = test::wait_until([&] { return result.wait_for(0s) == std::future_status::ready; });
    pump.stop();
    ASSERT_TRUE(ended) << (cancel ? "the cancel" : "the callback") << " waited for the pumping peers";
    auto got = result.get();
    if (cancel) {
      EXPECT_TRUE(got.error().is(Marker::cancelled));
    } else {
      EXPECT_EQ(got.value_or(""), "real");
      EXPECT_NE(page.get().find("<h1>Signed in</h1>"), std::string::npos);
    }
  }
}

// Many cheap local peers that each send a few kilobytes without a line feed
// (or a little more than a request line may be, or nothing) the moment they
// connect, and connect again as soon as they are closed: the browser is
// answered each time it comes while they run, and its callback ends the
// wait. The listener's queue never fills, so no connect is turned away.
TEST(SignInListener, CheapPeersThatReconnectAtOnceLeaveTheCallbackAnswered) {
  TAVRO_FLOOD_NEEDS_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    std::size_t peers;
    std::string first;
  };
  const std::string kilobytes(5000, 'x');
  const std::string over_the_limit(64 * 1024 + 1000, 'x');
  const Case cases[] = {
      {"200 peers of 5,000 bytes", 200, kilobytes},
      {"2,000 peers of 5,000 bytes", 2000, kilobytes},
      {"2,000 peers just over the limit", 2000, over_the_limit},
      {"2,000 idle peers", 2000, ""},
  };
  for (const auto& c : cases) {
    const std::uint64_t overflows = test::listen_overflows();
    Wait w;
    auto result = w.start();
    test::ReconnectingPeers flood(w.port, c.peers, c.first);
    // Every peer in, closed and back, on average: the flood is in full swing.
    ASSERT_TRUE(test::wait_until([&] { return flood.closed() > c.peers; })) << c.what << ": " << flood.closed();
    std::chrono::steady_clock::duration slowest{};
    int requests = 0;
    auto answered = [&](const std::string& target) {
      const auto start = std::chrono::steady_clock::now();
      // Every other browser is slow to speak: silent peers taken after it
      // must not push it out.
      std::string page = get(w.port, target, test::kWaitGuard, requests++ % 2 == 1 ? 200ms : 0ms);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      return page;
    };
    for (int other = 0; other < 4; ++other) {
      ASSERT_EQ(answered("/favicon.ico").find("HTTP/1.1 404 Not Found\r\n"), 0u) << c.what << ": request " << other + 1;
      const std::uint64_t closed = flood.closed();
      EXPECT_TRUE(test::wait_until([&] { return flood.closed() > closed + c.peers; }))
          << c.what << ": the flood went on after the browser was answered";
    }
    ASSERT_NE(answered("/callback?code=real&state=the-state").find("<h1>Signed in</h1>"), std::string::npos) << c.what;
    EXPECT_EQ(result.get().value_or(""), "real") << c.what;
    EXPECT_EQ(test::listen_overflows(), overflows) << c.what << ": the listener's queue was never full";
    ::testing::Test::RecordProperty(
        c.what, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()) +
                    " ms to answer the browser, at the slowest");
  }
}

// Whether the listener has accepted `client`'s connection, as the kernel
// tells. A client's connect can return before the kernel has queued the
// connection for the listener (on a busy machine the handshake's last step
// waits for a softirq thread), so a round of the listener after the connect
// does not yet mean it took the peer.
bool listener_took(std::uint16_t server_port, const Browser& client) {
  auto side = teamspeak::find_server_side(server_port, {0x7f000001, client.local_port()});
  return side && *side && (*side)->accepted;
}

TEST(SignInListener, ASlowPeerIsDroppedWhenItsTimeIsUpWhateverItSends) {
  Wait w;
  HandClock clock;
  w.options.now = clock.now();
  w.options.read_timeout = 30s;
  auto result = w.start();
  // The listener reads the clock after each wait, then takes what connected
  // and reads what arrived: a reading that follows a step follows it all.
  auto went_round = [&] {
    const int seen = clock.readings;
    return test::wait_until([&] { return clock.readings > seen; });
  };
  Browser slow(w.port);
  slow.send("GET /callback?code=late");
  ASSERT_TRUE(test::wait_until([&] { return listener_took(w.port, slow); })) << "the listener has taken the connection";
  clock.seconds += 20;
  slow.send("&more");
  ASSERT_TRUE(went_round()) << "the listener has read the later bytes";
  clock.seconds += 11;  // 31 s after it connected, though it sent 11 s ago
  std::future<std::string> dropped = std::async(std::launch::async, [&] { return slow.answer(); });
  ASSERT_TRUE(ends(dropped)) << "the slow peer is still connected";
  EXPECT_EQ(dropped.get(), "") << "closed without an answer";
  EXPECT_NE(result.wait_for(0s), std::future_status::ready) << "the wait goes on";
  get(w.port, "/callback?code=ok&state=the-state");
  ASSERT_TRUE(ends(result));
  EXPECT_EQ(result.get().value_or(""), "ok");
}

TEST(SignInListener, RandomTextsAndTheCodeChallenge) {
  std::string verifier = random_base64url(32);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(random_base64url(16).size(), 22u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(random_base64url(32), verifier);
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace tavro::service
