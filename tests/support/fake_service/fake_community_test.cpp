// The fake community over real loopback sockets: the clients here are
// httplib's and a raw socket for what a client library would hide.
#include "tests/support/fake_service/fake_community.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text/encoding.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The result begins with the prefix, so it suits only API routes; release files are requested by
// their full path without this helper.
std::string api(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }

// The scheme word is part of what the token check wants: the tokens test sends the bare token in
// this header and expects 401.
httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Reads the port once, so the fake must be listening already. The 10 s read timeout turns a reply
// that never comes into a failed result instead of a test that hangs.
std::unique_ptr<httplib::Client> client_for(const FakeCommunity& fake) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", fake.port());
  c->set_read_timeout(10s);
  // Turns off Nagle's algorithm, which could otherwise hold back a small write until the one
  // before it is acknowledged.
  c->set_tcp_nodelay(true);
  return c;
}

// A plain TCP connection, for replies that a client library would refuse
// or hide: short bodies and bodies that pause.
class RawConnection {
 public:
  // A failed connect doesn't throw; it shows in connected(), which a test can check before it
  // sends.
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }

  bool connected() const { return connected_; }
  // A failed ASSERT returns from this method only, and the test goes on; gtest allows ASSERT here
  // because the method returns void. "Connection: close" asks the server to close after its reply,
  // and that close is what read_to_end() waits for.
  void get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Without MSG_NOSIGNAL, writing to a connection the fake has already closed would raise
    // SIGPIPE and end the whole test program.
    ASSERT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // Whether bytes (or the end) arrive within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // poll() also returns a positive number when the peer hangs up or the socket has an error, so
    // true doesn't promise bytes; the recv() in read_body() tells the cases apart.
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Reads until the status line and headers are in, then until `body_size`
  // body bytes have come (or the end, or 10 s of silence).
  const std::string& read_body(std::size_t body_size) {
    char buf[4096];
    // Both conditions are needed: body() is empty until the blank line has come, so with a
    // `body_size` of 0 the first is false from the start and only the second keeps reading. One
    // recv() takes up to 4096 bytes, so the body may end up longer than asked for. What earlier
    // calls read stays in received_ and counts here too.
    while (body().size() < body_size || received_.find("\r\n\r\n") == std::string::npos) {
      // The 10 s start anew before each recv(), so they limit a silence and not the whole
      // transfer.
      if (!readable_within(10s)) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    // This is everything received, status line and headers included; body() gives the part after
    // them.
    return received_;
  }
  // No body reaches SIZE_MAX bytes, so the loop ends only at the close, an error or the silence
  // limit.
  const std::string& read_to_end() { return read_body(SIZE_MAX); }

  // The body: what came after the blank line.
  std::string body() const {
    // The first blank line is the one that ends the headers, so the same four bytes inside a body
    // do no harm.
    auto at = received_.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : received_.substr(at + 4);
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Gives a, h, o, v, c, ... (i = 4: 28 % 26 = 2, so 'c'). As 7 and 26 share no factor, all 26
// letters come before the sequence repeats, so a slice taken a few bytes off differs from the
// right one, which a constant filler would not show.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// ---------------------------------------------------------------- sign-in

struct SignIn {
  // Members are initialised in the order they are declared, so `verifier` must stay above
  // `challenge`, which is computed from it.
  std::string verifier = text::base64url_encode(text::random_bytes(32));
  // The digest covers the verifier's encoded text, not the random bytes behind it, and its hex
  // form is turned back into 32 raw bytes before encoding. Encoding the hex text itself would give
  // a challenge that no verifier matches.
  std::string challenge = text::base64url_encode(text::hex_decode(sha256_hex(verifier)).value());
  std::string state = "st" + text::base64url_encode(text::random_bytes(16));
};

// Starts a sign-in the way the launcher's browser does and returns the
// redirect's Location ("" when there is none).
std::string start_sign_in(httplib::Client& c, const SignIn& s, const std::string& redirect,
                          const std::string& extra = "") {
  // Only the redirect needs escaping, since it holds ":" and "/"; the challenge and the state are
  // base64url text. `extra` is appended as it is, so it must bring its own "&".
  auto res = c.Get(api("/auth/sso") + "?redirect_uri=" + httplib::detail::encode_query_param(redirect) +
                   "&code_challenge=" + s.challenge + "&code_challenge_method=S256&state=" + s.state + extra);
  // httplib doesn't follow redirects unless told to, so the 302 itself arrives here and nothing
  // has to listen at the redirect address.
  if (!res || res->status != 302) return "";
  return res->get_header_value("Location");
}

// Finds "name=" as plain text and returns the value still encoded. In "x?code=ab&state=s", "code="
// is at 2 and "&" at 9, so the value starts at 2 + 4 + 1 = 7 and is 9 - 2 - 4 - 1 = 2 long: "ab".
// The last parameter has no "&" after it and runs to the end.
std::string query_value(const std::string& url, const std::string& name) {
  auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  return url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

httplib::Result exchange(httplib::Client& c, const std::string& code, const std::string& verifier) {
  // Both values go into the JSON unescaped, so they must not contain quotes or backslashes.
  return c.Post(api("/auth/token"), R"({"code":")" + code + R"(","code_verifier":")" + verifier + R"("})",
                "application/json");
}

TEST(FakeCommunitySignIn, TheRightVerifierGetsAWorkingTokenAndAWrongOneNothing) {
  FakeCommunity fake;
  auto c = client_for(fake);
  const std::string redirect = "http://127.0.0.1:4711/callback";

  SignIn good;
  std::string location = start_sign_in(*c, good, redirect);
  ASSERT_THAT(location, StartsWith(redirect + "?code="));
  EXPECT_EQ(query_value(location, "state"), good.state);
  const std::string code = query_value(location, "code");

  auto res = exchange(*c, code, good.verifier);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto reply = nlohmann::json::parse(res->body);
  EXPECT_EQ(reply["player"]["name"], "Player One");
  EXPECT_TRUE(reply["expires_at"].is_number_integer());
  EXPECT_FALSE(reply.contains("scope"));
  const std::string token = reply["token"];
  auto me = c->Get(api("/me"), bearer(token));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);

  auto again = exchange(*c, code, good.verifier);  // a code works once
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);

  // The second code belongs to the challenge of `other`, while the verifier sent with it is that
  // of `good`: a well-formed verifier for the wrong code.
  SignIn other;
  std::string code2 = query_value(start_sign_in(*c, other, redirect), "code");
  auto wrong = exchange(*c, code2, good.verifier);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_THAT(wrong->body, HasSubstr("doesn't match"));
  // Refused exchanges are counted too: one success, one reuse and one wrong verifier make three.
  EXPECT_EQ(fake.count("/auth/token"), 3u);
}

TEST(FakeCommunitySignIn, TheRadioScopeComesBackWithTheToken) {
  FakeCommunity fake;
  auto c = client_for(fake);
  SignIn s;
  std::string code = query_value(start_sign_in(*c, s, "http://127.0.0.1:5000/callback", "&scope=radio"), "code");
  auto res = exchange(*c, code, s.verifier);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["scope"], "radio");
}

TEST(FakeCommunitySignIn, RefusesToSendACodeAnywhereButThisComputer) {
  FakeCommunity fake;
  auto c = client_for(fake);
  // Each address breaks one thing: the scheme is https, the host is foreign, the host merely
  // starts with the loopback address, a user name stands before the host, and the last one has no
  // port.
  for (const char* redirect : {"https://127.0.0.1:4711/callback", "http://evil.example:80/callback",
                               "http://127.0.0.1.evil.example:80/callback", "http://user@127.0.0.1:80/callback",
                               "http://127.0.0.1/callback"}) {
    EXPECT_EQ(start_sign_in(*c, SignIn{}, redirect), "") << redirect;
  }
  // The counterpart to the loop: the same request with an acceptable redirect gets a Location, so
  // the empty results above come from the redirect and not from a malformed request.
  EXPECT_NE(start_sign_in(*c, SignIn{}, "http://localhost:80/callback"), "");
}

// ---------------------------------------------------------------- tokens

TEST(FakeCommunityTokens, ApiRoutesNeedAValidBearerTokenUntilSignOut) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  auto c = client_for(fake);
  // The third row sends a valid token without "Bearer ", which must fail like an unknown one;
  // /info answers without any token.
  struct Case {
    std::string route;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/servers", {}, 401},
      {"/servers", bearer("not-a-token"), 401},
      {"/servers", {{"Authorization", token}}, 401},
      {"/servers", bearer(token), 200},
      {"/info", {}, 200},
  };
  for (const auto& k : cases) {
    auto res = c->Get(api(k.route), k.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << k.route;
  }
  auto out = c->Post(api("/logout"), bearer(token), "", "application/json");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(c->Get(api("/servers"), bearer(token))->status, 401);
}

TEST(FakeCommunityTokens, MadeToAnswerOnceOpenItHoldsARequestUntilItsTokenIsThere) {
  // As a restarted community: a launcher retrying on the port comes before
  // the token it had is accepted again, and must not be refused.
  FakeCommunity fake(0, FakeCommunity::Answers::once_open);
  auto c = client_for(fake);
  // std::launch::async is required: a deferred task would not start before get(), and the loop
  // below would wait forever for its request. `reply` is declared after the client, so its
  // destructor waits for the task while the client still exists.
  auto reply = std::async(std::launch::async, [&] { return c->Get(api("/servers"), bearer("kept-token")); });
  while (fake.requests("/servers").empty()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  // The token has to be added before open(); in the other order the held request could be checked
  // while its token is still unknown.
  fake.add_token("kept-token");
  fake.open();
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// ---------------------------------------------------------------- files

TEST(FakeCommunityFiles, RangesGet206Or416AndAWholeFileOtherwise) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  const std::string bytes = pattern_bytes(1000);
  // The space in the file name makes the test cover decoding as well: the requests below write it
  // as %20.
  const std::string manifest = fake.add_mod({.id = 7, .name = "M", .folder = "@m", .files = {{"addons/my mod.pbo", bytes}}});
  auto m = nlohmann::json::parse(manifest);
  EXPECT_EQ(m["size"], 1000);
  EXPECT_EQ(m["files"][0]["sha256"], sha256_hex(bytes));

  // Range ends are inclusive, so 990-994 is five bytes. "-3" asks for the last three, 997 to 999
  // of 1000. A start of 1000 is one past the last byte and gets 416, whose Content-Range gives
  // only the size.
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"", 200, bytes, ""},
      {"bytes=10-", 206, bytes.substr(10), "bytes 10-999/1000"},
      {"bytes=990-994", 206, bytes.substr(990, 5), "bytes 990-994/1000"},
      {"bytes=-3", 206, bytes.substr(997), "bytes 997-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
  };
  auto c = client_for(fake);
  for (const auto& k : cases) {
    httplib::Headers h = bearer(token);
    // An empty string in the table means that no Range header is sent, not that an empty one is.
    if (!k.range.empty()) h.emplace("Range", k.range);
    auto res = c->Get(api("/mods/7/files/addons/my%20mod.pbo"), h);
    ASSERT_TRUE(res) << k.range;
    EXPECT_EQ(res->status, k.status) << k.range;
    EXPECT_EQ(res->body, k.body) << k.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), k.content_range) << k.range;
  }

  fake.fault("/mods/7/files/*", Fault::no_range().once());
  httplib::Headers h = bearer(token);
  h.emplace("Range", "bytes=10-");
  auto ignored = c->Get(api("/mods/7/files/addons/my%20mod.pbo"), h);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, bytes);
}

TEST(FakeCommunityFiles, ATruncatedReplyPromisesTheWholeBodyAndClosesEarly) {
  FakeCommunity fake;
  fake.serve_file("/releases/tavro.AppImage", pattern_bytes(5000));
  fake.fault("/releases/tavro.AppImage", Fault::truncated(1234));
  RawConnection conn(fake.port());
  ASSERT_TRUE(conn.connected());
  conn.get("/releases/tavro.AppImage");
  const std::string& got = conn.read_to_end();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 5000\r\n"));
  // Exactly the first 1234 of the announced 5000 bytes arrive, followed by the close; a client
  // library would report only a failed read.
  EXPECT_EQ(conn.body(), pattern_bytes(5000).substr(0, 1234));
}

TEST(FakeCommunityFiles, ACorruptedFileKeepsItsSizeAndRangesButNotItsBytes) {
  FakeCommunity fake;
  const std::string bytes = pattern_bytes(1000);
  fake.serve_file("/releases/tavro.AppImage", bytes);
  fake.fault("/releases/tavro.AppImage", Fault::corrupted());
  std::string inverted = bytes;
  for (char& ch : inverted) ch = static_cast<char>(~ch);
  httplib::Client c("127.0.0.1", fake.port());
  auto whole = c.Get("/releases/tavro.AppImage");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, inverted);
  auto tail = c.Get("/releases/tavro.AppImage", {{"Range", "bytes=990-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  // Inversion works byte by byte, so a range of the corrupted file equals the same range of the
  // whole inverted file.
  EXPECT_EQ(tail->body, inverted.substr(990));
}

TEST(FakeCommunityFiles, AStalledBodyPausesUntilReleased) {
  FakeCommunity fake;
  const std::string bytes = pattern_bytes(300000);
  fake.serve_file("/releases/big", bytes);
  fake.fault("/releases/big", Fault::stalled(100));
  RawConnection conn(fake.port());
  conn.get("/releases/big");
  conn.read_body(100);
  // read_body() would also keep extra bytes, so this equality shows that the fake stopped after
  // exactly 100.
  EXPECT_EQ(conn.body(), bytes.substr(0, 100));
  // False also means that the connection is still open, as a close would make it readable.
  EXPECT_FALSE(conn.readable_within(300ms)) << "the body went on without a release";
  fake.release();
  conn.read_to_end();
  EXPECT_EQ(conn.body(), bytes);
}

TEST(FakeCommunityFiles, TheEndOfTheServerCutsAStallShort) {
  // Held by pointer so that the server can be destroyed in mid-test while the raw connection lives
  // on to read what is left.
  auto fake = std::make_unique<FakeCommunity>();
  fake->serve_file("/releases/big", pattern_bytes(1000));
  fake->fault("/releases/big", Fault::stalled(10));
  RawConnection conn(fake->port());
  conn.get("/releases/big");
  conn.read_body(10);
  fake.reset();  // would hang for the stall's hour if it were not interrupted
  conn.read_to_end();
  EXPECT_EQ(conn.body(), pattern_bytes(10));
}

// ---------------------------------------------------------------- scripting

TEST(FakeCommunityScripting, ScriptedRepliesReplaceTheAnswerForAsManyRequestsAsAsked) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  // The repeated key shows that a scripted body goes out byte for byte: parsing it and writing it
  // out again would drop one of the two.
  const std::string twice = R"({"community":"A","community":"B","servers":[]})";
  fake.fault("/servers", Fault::reply(500, R"({"error":"down"})").once());
  fake.fault("/me", Fault::reply(200, twice).first(2));
  fake.fault("/sessions", Fault::reply(503));
  fake.fault("/info", Fault::text(404, "<html>gone</html>"));
  Fault moved = Fault::reply(302);
  moved.headers = {{"Location", "http://elsewhere.invalid/x"}};
  fake.fault("/releases/old", moved);
  auto c = client_for(fake);

  auto first = c->Get(api("/servers"), bearer(token));
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, R"({"error":"down"})");
  EXPECT_EQ(c->Get(api("/servers"), bearer(token))->status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c->Get(api("/me"))->body, twice) << "scripted replies skip the token check";
  // The fault was good for two requests; the third, also without a token, meets the normal check
  // again.
  EXPECT_EQ(c->Get(api("/me"))->status, 401);
  auto empty = c->Get(api("/sessions"), bearer(token));
  EXPECT_EQ(empty->status, 503);
  EXPECT_EQ(empty->body, "");
  EXPECT_FALSE(empty->has_header("Content-Type"));
  auto page = c->Get(api("/info"));
  EXPECT_EQ(page->status, 404);
  EXPECT_THAT(page->get_header_value("Content-Type"), StartsWith("text/plain"));
  auto redirect = c->Get("/releases/old");
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->get_header_value("Location"), "http://elsewhere.invalid/x");
}

TEST(FakeCommunityScripting, ADelayHoldsTheRequestUntilReleased) {
  FakeCommunity fake;
  fake.fault("/info", Fault::delayed(1h));
  auto c = client_for(fake);
  auto reply = std::async(std::launch::async, [&] { return c->Get(api("/info")); });
  while (fake.count("/info") == 0) std::this_thread::sleep_for(1ms);
  // The loop above matters for the release that follows: release() ends only the delays of
  // requests already received, so calling it sooner would leave this one held until the client's
  // timeout.
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  fake.release();
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(FakeCommunityScripting, RecordsEveryRequestWithItsHeadersQueryAndBody) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  // The file is registered under the decoded route, while the request below writes the inner slash
  // as %2F; both must name the same file.
  fake.serve_file("/sessions/4/missions/a/b.pbo", "mission");
  auto c = client_for(fake);
  httplib::Headers h = bearer(token);
  h.emplace("User-Agent", "tavro-launcher/1.0.0");
  auto mission = c->Get(api("/sessions/4/missions/a%2Fb.pbo?x=a%20b&x=3"), h);
  ASSERT_TRUE(mission);
  EXPECT_EQ(mission->body, "mission");
  c->Post(api("/logs"), h, R"({"reason":"error"})", "application/json");
  c->Post(api("/logs"), h, "{}", "application/json");

  EXPECT_EQ(fake.count("/logs"), 2u);
  EXPECT_EQ(fake.count("/sessions/*"), 1u);
  EXPECT_EQ(fake.count("/servers"), 0u);
  auto got = fake.last("/sessions/*");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "GET");
  EXPECT_EQ(got->route, "/sessions/4/missions/a/b.pbo");
  EXPECT_EQ(got->target, api("/sessions/4/missions/a%2Fb.pbo?x=a%20b&x=3"));
  EXPECT_EQ(got->query.count("x"), 2u);
  // A multimap keeps equal keys in the order they were inserted, so the first entry is the first
  // "x" of the query, with its %20 decoded.
  EXPECT_EQ(got->query.begin()->second, "a b");
  EXPECT_EQ(got->header("user-agent"), "tavro-launcher/1.0.0");
  EXPECT_EQ(got->header("AUTHORIZATION"), "Bearer " + token);
  // httplib's server can add entries such as REMOTE_ADDR to the headers a handler sees; the record
  // must hold only what the client sent.
  EXPECT_FALSE(got->has_header("REMOTE_ADDR"));
  auto logs = fake.requests("/logs");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].body, R"({"reason":"error"})");
  EXPECT_EQ(logs[0].header("Content-Type"), "application/json");
  fake.clear_requests();
  EXPECT_EQ(fake.count("/*"), 0u);
}

// ---------------------------------------------------------------- endpoints with state

TEST(FakeCommunityEndpoints, EdenPollHandsOutQueuedJobsAndElse204) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  // With the default hold of 20 s, the polls that find no job would outlast the client's 10 s read
  // timeout.
  fake.set_eden_poll_hold(0ms);
  auto c = client_for(fake);
  EXPECT_EQ(c->Post(api("/eden/poll"), bearer(token), "{}", "application/json")->status, 204);
  fake.queue_eden_job(R"({"id":"j1","cmd":"pull","args":null})");
  auto job = c->Post(api("/eden/poll"), bearer(token), R"({"game":null,"tools":false})", "application/json");
  EXPECT_EQ(job->status, 200);
  EXPECT_EQ(job->body, R"({"id":"j1","cmd":"pull","args":null})");
  // The job was taken from the queue by the poll before, so it isn't handed out twice.
  EXPECT_EQ(c->Post(api("/eden/poll"), bearer(token), "{}", "application/json")->status, 204);
}

TEST(FakeCommunityEndpoints, AReportTicksTheChecklistItemsThatCameTrue) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  fake.set_body("/me/getting-started",
                R"({"checklist":{"recruit":true,"items":[{"key":"arma","done":false},{"key":"mods","done":false}]},)"
                R"("training_server_id":2})");
  auto c = client_for(fake);
  // The report also carries checks that no item of this checklist has; they must not disturb the
  // reply.
  auto res = c->Post(api("/me/getting-started"), bearer(token),
                     R"({"checks":{"arma":true,"mods":false,"radio_plugin":false,"teamspeak":false}})",
                     "application/json");
  ASSERT_TRUE(res);
  auto doc = nlohmann::json::parse(res->body);
  EXPECT_EQ(doc["checklist"]["items"][0]["done"], true);
  EXPECT_EQ(doc["checklist"]["items"][1]["done"], false);
  // The change is stored, not just shown in the reply to the POST: a later GET returns the same
  // text.
  EXPECT_EQ(c->Get(api("/me/getting-started"), bearer(token))->body, res->body);
  EXPECT_EQ(c->Post(api("/me/getting-started"), bearer(token), "[]", "application/json")->status, 400);
}

TEST(FakeCommunityEndpoints, TeamSpeakLinkingNeedsTheCodeSentToAnOnlineClient) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  fake.set_body("/teamspeak/online", R"([{"clid":5,"nickname":"Me"}])");
  auto c = client_for(fake);
  auto post = [&](const std::string& route, const std::string& body) {
    return c->Post(api(route), bearer(token), body, "application/json");
  };
  EXPECT_EQ(post("/teamspeak/link", R"({"clid":6})")->status, 400);
  // This starts the linking that the confirm calls below complete, so it has to come first. The
  // wrong code in between doesn't cancel it, as the right one still succeeds afterwards.
  EXPECT_EQ(post("/teamspeak/link", R"({"clid":5})")->status, 204);
  EXPECT_EQ(post("/teamspeak/link/confirm", R"({"code":"wrong"})")->status, 400);
  auto linked = post("/teamspeak/link/confirm", R"({"code":")" + std::string(kTeamSpeakCode) + R"("})");
  ASSERT_EQ(linked->status, 200);
  auto doc = nlohmann::json::parse(linked->body);
  EXPECT_EQ(doc["link"]["nickname"], "Me");
  EXPECT_EQ(c->Get(api("/teamspeak"), bearer(token))->body, linked->body);
  EXPECT_EQ(c->Delete(api("/teamspeak/link"), bearer(token))->status, 204);
  EXPECT_TRUE(nlohmann::json::parse(c->Get(api("/teamspeak"), bearer(token))->body)["link"].is_null());
}

}  // namespace
}  // namespace tavro::test
