/*
 * Tests the browser sign-in step by step and then as a whole. The small pieces come first: the
 * PKCE pair, the sign-in address, query decoding, judging a request line, and the page shown to
 * the user. The token exchange runs against a scripted HttpPeer. The waiting tests open a real
 * callback listener, run await_callback on a second thread and play the browser from the test
 * thread, joining the thread before they read its result. At the end a getsockname of this
 * program's own lets one test fail the lookup of the listener's port.
 */
#include "radio_plugin/src/signin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

#include "common/text/encoding.h"
#include "radio_plugin/test/support.h"

namespace tavro::radio {
namespace {

using K = CallbackResult::Kind;

// Base64url without padding takes 43 characters for 32 bytes and 22 for 16. The challenge is the
// hash of the verifier's text as sent, not of the bytes it encodes.
TEST(SignIn, PkceAndStateAreBase64urlOfTheRightLengths) {
  auto pkce = pkce_pair();
  ASSERT_TRUE(pkce);
  EXPECT_EQ(pkce->verifier.size(), 43u);
  EXPECT_EQ(pkce->challenge.size(), 43u);
  EXPECT_EQ(pkce->challenge, text::base64url_encode(sha256(pkce->verifier)));
  auto state = url_safe_random(16);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 22u);
  for (const std::string& s : {pkce->verifier, pkce->challenge, *state})
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(SignIn, BrowserAddressKeepsItsKeyOrder) {
  // The redirect address is percent-encoded, since its colon and slashes stand inside a query
  // value, while "-", "_" and "~" pass unchanged. The order of the keys is part of the expected
  // text.
  EXPECT_EQ(sign_in_url("https://c.example", "chal-_1", "http://127.0.0.1:5123/callback", "st~"),
            "https://c.example/api/launcher/v1/auth/sso?scope=radio&code_challenge_method=S256&code_challenge=chal-_1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback&state=st~");
  // A blank becomes %20 rather than a plus, and a non-ASCII character is encoded byte by byte.
  EXPECT_EQ(encode_query_value("a b&\xC3\xA9"), "a%20b%26%C3%A9");
}

// A plus reads as a blank, and hex digits may be in either case. An escape that is incomplete or
// not hex stays as written. Bytes that don't form UTF-8 after decoding become the replacement
// character, so %FF gives EF BF BD.
TEST(SignIn, DecodesQueryValues) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a+b", "a b"}, {"%2f%2F", "//"}, {"%zz", "%zz"}, {"100%", "100%"}, {"%4", "%4"}, {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_query_value(c.in), c.out) << c.in;
}

// An empty result means the line isn't the callback, and the wait goes on. For a callback the
// state is judged first, so a wrong or missing state hides even an error from the service. With
// the right state an error wins over a code, and an absent or empty code is an error of its own.
// Where a key comes twice the later value counts: state=X&state=S passes for "S".
TEST(SignIn, JudgesRequestLines) {
  const std::string other = "this sign-in was for another attempt; start again from TeamSpeak";
  struct Case {
    std::string line;
    CallbackResult result;
  };
  const Case cases[] = {
      {"GET /callback?state=S&code=abc HTTP/1.1", {K::with_code, "abc"}},
      {"GET /callback?code=a%2Bb&state=S", {K::with_code, "a+b"}},
      {"GET /callback?state=X&state=S&code=1&code=2 HTTP/1.1", {K::with_code, "2"}},  // later ones win
      {"GET /callback?state=S&error=access%20denied&code=abc HTTP/1.1", {K::with_error, "access denied"}},
      {"GET /callback?state=T&code=abc HTTP/1.1", {K::with_error, other}},
      {"GET /callback?code=abc&error=x HTTP/1.1", {K::with_error, other}},
      {"GET /callback?state=S&code= HTTP/1.1", {K::with_error, "the sign-in came back without a code"}},
      {"GET /callback?state=S&code HTTP/1.1", {K::with_error, "the sign-in came back without a code"}},
      {"GET /callback?state=S HTTP/1.1", {K::with_error, "the sign-in came back without a code"}},
      {"GET /callback HTTP/1.1", {}},
      {"GET /favicon.ico HTTP/1.1", {}},
      {"POST /callback?state=S&code=abc HTTP/1.1", {}},
      {"get /callback?state=S&code=abc HTTP/1.1", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_callback_request(c.line, "S"), c.result) << c.line;
}

// The message is escaped for its place between tags, where the double quotes may stay as they are.
// The answer is 200 even for a failed sign-in, and its Content-Length counts the escaped body.
TEST(SignIn, PagesEscapeTheMessage) {
  const std::string page = sign_in_page(false, R"(a<b>&"c")");
  const std::string body =
      R"(<!doctype html><meta charset=utf-8><title>Sign-in failed</title><body style="font:16px system-ui,)"
      R"(sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem"><h1 style="font-size:1.4rem">Sign-in failed)"
      R"(</h1><p>a&lt;b&gt;&amp;"c"</p></body>)";
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body);
  EXPECT_EQ(not_found_answer(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The code exchange against scripted answers.
struct Exchange {
  // Runs one exchange against a fresh peer and folds the outcome into a single string. The "token
  // " prefix keeps a success from being mistaken for an error text. What the peer received is
  // copied out before the peer goes away.
  std::string answer(int status, std::string body) {
    test::HttpPeer peer;
    peer.answer("POST /api/launcher/v1/auth/token", {status, std::move(body)});
    auto transport = open_http_session();
    auto token = exchange_code(**transport, peer.base_url(), "the-code", "the-verifier");
    const auto got = peer.requests();
    // Stays empty if the exchange sent nothing, so the checks on it fail instead of reading past
    // the end.
    request = got.empty() ? test::PeerRequest{} : got[0];
    return token ? "token " + *token : token.error().to_string();
  }
  // Holds the request of the latest call; each call of answer replaces it.
  test::PeerRequest request;
};

TEST(SignIn, ExchangesTheCodeForARadioToken) {
  Exchange e;
  EXPECT_EQ(e.answer(200, R"({"token":"t0k","scope":"radio","player":{}})"), "token t0k");
  EXPECT_EQ(e.request.body, R"({"code":"the-code","code_verifier":"the-verifier"})");
  EXPECT_EQ(e.request.header("Content-Type"), "application/json");
  EXPECT_FALSE(e.request.header("Authorization"));
  struct Case {
    int status;
    std::string body, result;
  };
  // Only status 200 counts as success, so even a 201 with a good body is refused. The scope is
  // checked before the token, which is why a body that isn't JSON complains about the scope. A
  // refusal quotes the "error" text when the body has one.
  const Case cases[] = {
      {200, R"({"token":"","scope":"radio"})", "Ostrel's server sent no token"},
      {200, R"({"token":5,"scope":"radio"})", "Ostrel's server sent no token"},
      {200, R"({"token":"t0k"})", "Ostrel's server gave a token for something other than radio calls"},
      {200, R"({"token":"t0k","scope":"launcher"})", "Ostrel's server gave a token for something other than radio calls"},
      {200, "not json", "Ostrel's server gave a token for something other than radio calls"},
      {201, R"({"token":"t0k","scope":"radio"})", "Ostrel's server refused the sign-in (HTTP 201: no reason given)"},
      {400, R"({"error":"code already used"})", "Ostrel's server refused the sign-in (HTTP 400: code already used)"},
      {502, "<html>bad gateway</html>", "Ostrel's server refused the sign-in (HTTP 502: no reason given)"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.answer(c.status, c.body), c.result) << c.body;
}

// A browser that sends one raw request to the listener and reads the answer.
std::string browse(std::uint16_t port, const std::string& request) {
  auto c = connect_loopback(port, std::chrono::seconds(5));
  if (!c) return "(no connection)";
  (*c)->set_idle_timeout(std::chrono::milliseconds(test::kGuard));
  (void)(*c)->write_all(request);
  std::string answer;
  char buf[4096];
  for (;;) {
    auto n = (*c)->read_some(buf, sizeof buf);
    // Reads until the other side closes, which works because the answers announce Connection:
    // close. A read error or the idle time-out also ends the loop, and whatever came so far is
    // returned.
    if (!n || *n == 0) return answer;
    answer.append(buf, *n);
  }
}

// What a wait for the callback needs, with a listener already open. The tests start await_callback
// with deps() and reach the listener through port().
struct Waiting {
  Waiting() {
    auto l = open_callback_listener();
    EXPECT_TRUE(l);
    listener = std::move(*l);
  }
  SignInDeps deps(std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
    // The clock goes through this object rather than being copied, so a test can replace it, and
    // the object must outlive the wait. No browser opener is given, because await_callback starts
    // after the browser has been opened.
    SignInDeps d{*transport, "https://c.example", nullptr, stop, [this] { return clock(); }};
    d.read_timeout = read_timeout;
    return d;
  }
  std::uint16_t port() const { return listener.listener->port(); }

  CallbackListener listener;
  std::unique_ptr<ServiceTransport> transport = std::move(*open_http_session());
  StopFlag stop;
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

TEST(SignIn, WaitsThroughOtherRequestsForTheCallback) {
  Waiting w;
  EXPECT_TRUE(w.listener.redirect_uri.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(w.listener.redirect_uri.ends_with("/callback"));
  std::optional<Result<std::string>> code;
  // await_callback blocks until it has a result, so it gets a thread of its own while the test
  // plays the browser.
  std::thread waiter([&] { code = await_callback(*w.listener.listener, "S", w.deps()); });
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(browse(w.port(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"), not_found);
  EXPECT_EQ(browse(w.port(), "POST /callback?state=S&code=c HTTP/1.1\r\n\r\n"), not_found);
  // An empty request line is answered like any other stray request and doesn't end the wait.
  EXPECT_EQ(browse(w.port(), "\r\n"), not_found);
  const std::string page = browse(w.port(), "GET /callback?state=S&code=the%20code HTTP/1.1\r\n\r\n");
  waiter.join();
  EXPECT_NE(page.find("<title>Signed in</title>"), std::string::npos);
  EXPECT_NE(page.find("You can close this tab and go back to TeamSpeak."), std::string::npos);
  ASSERT_TRUE(*code);
  // The code is handed on decoded: "the%20code" arrived as "the code".
  EXPECT_EQ(**code, "the code");
}

TEST(SignIn, TheServicesErrorEndsTheWaitOnThePage) {
  Waiting w;
  std::optional<Result<std::string>> code;
  std::thread waiter([&] { code = await_callback(*w.listener.listener, "S", w.deps()); });
  // Decodes to <no> & "why". The page must show it escaped, while the error given to the caller
  // keeps the plain text.
  const std::string page = browse(w.port(), "GET /callback?state=S&error=%3Cno%3E+%26+%22why%22 HTTP/1.1\r\n\r\n");
  waiter.join();
  EXPECT_NE(page.find(R"(<p>&lt;no&gt; &amp; "why". You can close this tab and try again from TeamSpeak.</p>)"),
            std::string::npos);
  ASSERT_FALSE(*code);
  EXPECT_EQ(code->error().to_string(), R"(<no> & "why")");
}

TEST(SignIn, DropsAClientThatSendsNothing) {
  Waiting w;
  std::optional<Result<std::string>> code;
  // A read time-out of 50 ms, so the silent client is dropped quickly; the client itself waits up
  // to kGuard.
  std::thread waiter([&] { code = await_callback(*w.listener.listener, "S", w.deps(std::chrono::milliseconds(50))); });
  auto silent = connect_loopback(w.port(), std::chrono::seconds(5));
  ASSERT_TRUE(silent);
  (*silent)->set_idle_timeout(std::chrono::milliseconds(test::kGuard));
  char c;
  auto n = (*silent)->read_some(&c, 1);
  EXPECT_TRUE(!n || *n == 0);  // dropped without an answer
  browse(w.port(), "GET /callback?state=S&code=c HTTP/1.1\r\n\r\n");  // and the wait went on
  waiter.join();
  EXPECT_EQ(**code, "c");
}

// Local peers that send nothing, or a byte now and then, hold up neither
// the browser nor the stop flag: connections are read side by side.
TEST(SignIn, SilentAndDrippingPeersHoldUpNoOne) {
  Waiting w;
  std::optional<Result<std::string>> code;
  std::thread waiter([&] { code = await_callback(*w.listener.listener, "S", w.deps()); });
  // Keeps the connections open for the whole wait. Letting each go at the end of its loop round
  // would close it, and nothing would be left to hold up the browser.
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 20; ++i) {  // more than there is room for: the oldest make room
    auto c = connect_loopback(w.port(), std::chrono::seconds(5));
    ASSERT_TRUE(c);
    silent.push_back(std::move(*c));
  }
  test::DrippingPeer dripping(w.port());
  const std::string page = browse(w.port(), "GET /callback?state=S&code=c HTTP/1.1\r\n\r\n");
  waiter.join();
  EXPECT_NE(page.find("<title>Signed in</title>"), std::string::npos);
  ASSERT_TRUE(*code);
  EXPECT_EQ(**code, "c");

  // The second half shows the same for the stop flag: with one dripping and one idle peer
  // connected, raising it must still end the wait.
  Waiting closing;
  std::thread stopper([&] { code = await_callback(*closing.listener.listener, "S", closing.deps()); });
  test::DrippingPeer holding(closing.port());
  auto idle = connect_loopback(closing.port(), std::chrono::seconds(5));
  ASSERT_TRUE(idle);
  closing.stop.raise();
  stopper.join();
  EXPECT_EQ(code->error().to_string(), "TeamSpeak is closing");
}

// The 200 ms run from the accept and aren't renewed by arriving bytes. A limit that started again
// with each byte would let the dripping peer stay for as long as it kept sending.
TEST(SignIn, ARequestLineMustComeWholeInTimeFromTheAccept) {
  Waiting w;
  std::optional<Result<std::string>> code;
  std::thread waiter([&] { code = await_callback(*w.listener.listener, "S", w.deps(std::chrono::milliseconds(200))); });
  test::DrippingPeer dripping(w.port());
  EXPECT_TRUE(dripping.closed());  // though it never stopped sending
  EXPECT_FALSE(dripping.answered());
  browse(w.port(), "GET /callback?state=S&code=c HTTP/1.1\r\n\r\n");  // and the wait went on
  waiter.join();
  EXPECT_EQ(**code, "c");
}

TEST(SignIn, GivesUpAfterTenMinutesOrWhenTeamSpeakCloses) {
  Waiting w;
  const auto start = std::chrono::steady_clock::now();
  int reads = 0;
  // The first reading gives the start and every later one is 600 seconds on, so the ten minutes
  // pass without waiting. Exactly 600 seconds already counts as too late.
  w.clock = [&] { return start + std::chrono::seconds(reads++ == 0 ? 0 : 600); };
  EXPECT_EQ(await_callback(*w.listener.listener, "S", w.deps()).error().to_string(),
            "the sign-in wasn't finished within 10 minutes");
  Waiting closing;
  // Raised before the wait begins, which must then end at once; both calls here run on the test's
  // own thread.
  closing.stop.raise();
  EXPECT_EQ(await_callback(*closing.listener.listener, "S", closing.deps()).error().to_string(),
            "TeamSpeak is closing");
}

TEST(SignIn, TheWholeSignInThroughABrowser) {
  test::HttpPeer peer;
  peer.answer("POST /api/launcher/v1/auth/token", {200, R"({"token":"fresh","scope":"radio"})"});
  auto transport = open_http_session();
  StopFlag stop;
  std::string opened;
  // Declared out here because the opener starts it and the test joins it after run_sign_in
  // returns.
  std::thread browser;
  SignInDeps deps{**transport, peer.base_url(),
                  [&](const std::string& url) -> tavro::Status {
                    opened = url;
                    // The service approves and sends the browser back.
                    const auto redirect_at = url.find("redirect_uri=") + 13;
                    // 13 is the length of "redirect_uri=". The value runs to the next ampersand
                    // and has to be decoded before the port can be cut from it.
                    const std::string redirect = decode_query_value(url.substr(redirect_at, url.find('&', redirect_at) - redirect_at));
                    // The state is the last value in the address, so everything after "state="
                    // belongs to it.
                    const auto state_at = url.find("state=") + 6;
                    const std::string port = redirect.substr(17, redirect.find('/', 17) - 17);
                    // The request has to come from another thread: browse waits for an answer that
                    // run_sign_in can give only after this opener has returned. Port and state are
                    // copied in, since the url is only borrowed for the call.
                    browser = std::thread([port, state = url.substr(state_at)] {
                      browse(static_cast<std::uint16_t>(std::stoi(port)),
                             "GET /callback?code=granted&state=" + state + " HTTP/1.1\r\n\r\n");
                    });
                    return {};
                  },
                  stop, [] { return std::chrono::steady_clock::now(); }};
  auto token = run_sign_in(deps);
  // Joined before the first ASSERT, whose early return would otherwise destroy a running thread
  // and end the program.
  browser.join();
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(*token, "fresh");
  EXPECT_TRUE(opened.starts_with(peer.base_url() + "/api/launcher/v1/auth/sso?scope=radio&"));
  const auto sent = peer.requests().at(0);
  // The code from the callback must be the one sent on for the token.
  EXPECT_NE(sent.body.find(R"("code":"granted")"), std::string::npos);
}

// The opener's own error comes back unchanged, and without waiting for a callback that no browser
// would send.
TEST(SignIn, ABrowserThatWontOpenEndsIt) {
  auto transport = open_http_session();
  StopFlag stop;
  SignInDeps deps{**transport, "https://c.example",
                  [](const std::string&) -> tavro::Status { return Error("couldn't open the browser (code 2)"); },
                  stop, [] { return std::chrono::steady_clock::now(); }};
  EXPECT_EQ(run_sign_in(deps).error().to_string(), "couldn't open the browser (code 2)");
}

#ifndef _WIN32
// The system failing to tell the listener's port: set on the thread that
// opens the listener.
thread_local bool g_port_unreadable = false;

TEST(SignIn, OnlyAFailedBindCouldntOpenALocalPort) {
  g_port_unreadable = true;
  auto listener = open_callback_listener();
  // Cleared before the checks, so a failed one can't leave the flag set for later tests on this
  // thread.
  g_port_unreadable = false;
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().to_string(), std::strerror(ENOBUFS));  // the system's text alone
}
#endif

}  // namespace
}  // namespace tavro::radio

#ifndef _WIN32
// Stands in for the C library's getsockname in this test program: fails
// while a test asks it to, else passes the call on.
extern "C" int getsockname(int fd, sockaddr* __restrict address, socklen_t* __restrict length) noexcept {
  // The flag is per thread, so calls made on other threads still reach the real function.
  if (tavro::radio::g_port_unreadable) {
    // The caller builds its message from errno, and the test expects exactly this code's text.
    errno = ENOBUFS;
    return -1;
  }
  using Real = int (*)(int, sockaddr*, socklen_t*);
  // RTLD_NEXT finds the next definition after this program's own; an ordinary call by name would
  // come back here and never end. The lookup is done once, on the first call passed on.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getsockname"));
  return real(fd, address, length);
}
#endif
