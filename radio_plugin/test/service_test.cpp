/*
 * Checks the plugin's platform layer from outside: reading the service address, splitting URLs,
 * sending HTTP requests, keeping the sign-in token, and random bytes with SHA-256. The address
 * tests are tables of input and expected result. The transport tests script answers on a
 * test::HttpPeer, send through a session from open_http_session, then compare both the reply and
 * what the peer recorded. The token tests go through credential_store, whose contents outlive the
 * store object, so they have to remove what they save or use an address of their own.
 */
#include <gtest/gtest.h>

#include "radio_plugin/src/platform.h"
#include "radio_plugin/src/service.h"
#include "common/text/encoding.h"
#include "radio_plugin/test/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tavro::radio {
namespace {

TEST(ServerFile, NamesTheServiceAddress) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"https://community.example\n", "https://community.example"},
      {"  https://community.example/tavro///  \r\nhttps://other.example\n", "https://community.example/tavro"},
      {"https://community.example:8443", "https://community.example:8443"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://localhost/", "http://localhost"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      // Plain http only for this machine: a host that merely begins like it
      // is another machine.
      {"http://127.0.0.1.evil.example", std::nullopt},
      {"http://localhost.evil.example/", std::nullopt},
      {"http://localhostx", std::nullopt},
      {"http://community.example", std::nullopt},
      {"ftp://community.example", std::nullopt},
      {"HTTPS://community.example", std::nullopt},
      {"", std::nullopt},
      {"\nhttps://community.example", std::nullopt},
      {"   \n", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://community.example/a b", std::nullopt},
      {"https://community.example/\xC3\xA9", std::nullopt},
      {"https://community.example/?x", std::nullopt},
      {"https://community.example/#x", std::nullopt},
      {"https://user@community.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_file(c.text), c.address) << c.text;
}

// A missing port becomes 443 for https and 80 for http, and a missing path becomes "/". The query
// stays part of the path, and an IPv6 host keeps its brackets. A port may carry a plus sign, but
// it must be a whole number that fits 16 bits: 65536 is one too many, and "8x" is refused rather
// than read as 8. The error repeats the URL as it was given.
TEST(RequestUrl, SplitsSchemeHostPortAndPath) {
  struct Case {
    std::string url;
    std::optional<WebAddress> address;
    std::string error;
  };
  const Case cases[] = {
      {"https://c.example:8443/api", WebAddress{true, "c.example", 8443, "/api"}, ""},
      {"https://c.example", WebAddress{true, "c.example", 443, "/"}, ""},
      {"http://127.0.0.1/x/y?z", WebAddress{false, "127.0.0.1", 80, "/x/y?z"}, ""},
      {"http://[::1]/r", WebAddress{false, "[::1]", 80, "/r"}, ""},
      {"http://[::1]:81/r", WebAddress{false, "[::1]", 81, "/r"}, ""},
      {"http://h:+80/", WebAddress{false, "h", 80, "/"}, ""},
      {"http://h:/", std::nullopt, "bad port in http://h:/"},
      {"http://h:65536/", std::nullopt, "bad port in http://h:65536/"},
      {"http://h:8x/", std::nullopt, "bad port in http://h:8x/"},
      {"c.example/api", std::nullopt, "not a web address: c.example/api"},
      {"ftp://c.example", std::nullopt, "not a web address: ftp://c.example"},
      {"HTTP://c.example", std::nullopt, "not a web address: HTTP://c.example"},
  };
  for (const auto& c : cases) {
    auto a = split_url(c.url);
    if (c.address) {
      ASSERT_TRUE(a) << c.url;
      EXPECT_EQ(*a, *c.address) << c.url;
    } else {
      ASSERT_FALSE(a) << c.url;
      EXPECT_EQ(a.error().to_string(), c.error);
    }
  }
}

// Leaves the method at its default, which the peer sees as GET; tests that post set it themselves.
// The ten seconds are an upper bound for a hung test, not something the tests measure.
TransportRequest request_to(const test::HttpPeer& peer, std::string path) {
  TransportRequest r;
  r.url = peer.base_url() + path;
  r.timeout = std::chrono::seconds(10);
  return r;
}

TEST(HttpTransport, SendsTheRequestAsGiven) {
  test::HttpPeer peer;
  peer.answer("POST /api/launcher/v1/radio/clips/42", {201, R"({"ok":true})"});
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  TransportRequest r = request_to(peer, "/api/launcher/v1/radio/clips/42");
  r.method = "POST";
  // The length is spelled out because the body holds a zero byte: without the 7 the string would
  // end after "RIFF", and the test would no longer show that binary bodies arrive whole.
  r.body = std::string("RIFF\0\x01\xFF", 7);
  r.token = "tok-123";
  r.content_type = "audio/wav";
  auto reply = (*transport)->request(r);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  const auto got = peer.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, r.body);
  EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(got.header("Content-Type"), "audio/wav");
  EXPECT_EQ(got.header("User-Agent"), "tavro-radio/0.2.0");
}

TEST(HttpTransport, SendsNoTokenOrTypeItWasNotGiven) {
  test::HttpPeer peer;
  peer.answer("GET /", {500, R"({"error":"down"})"});
  peer.answer("POST /logout", {204, ""});
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  auto reply = (*transport)->request(request_to(peer, ""));  // no path: "/"
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);  // a reply, not a failure
  TransportRequest post = request_to(peer, "/logout");
  post.method = "POST";
  ASSERT_TRUE((*transport)->request(post));
  for (const auto& got : peer.requests()) {
    EXPECT_FALSE(got.header("Authorization")) << got.target;
    EXPECT_FALSE(got.header("Content-Type")) << got.target;
  }
}

// The limit is inclusive. A body of exactly kMaxReplyBody bytes comes back whole, while one byte
// more fails the request instead of returning a shortened body.
TEST(HttpTransport, LimitsTheReplyBody) {
  test::HttpPeer peer;
  peer.answer("GET /exact", {200, std::string(kMaxReplyBody, 'a')});
  peer.answer("GET /over", {200, std::string(kMaxReplyBody + 1, 'a')});
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  auto exact = (*transport)->request(request_to(peer, "/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), kMaxReplyBody);
  auto over = (*transport)->request(request_to(peer, "/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Ostrel's server sent far too much");
}

TEST(HttpTransport, FollowsNoRedirect) {
  // A redirect would carry the token elsewhere; it is handed back as a reply.
  test::HttpPeer peer, elsewhere;
  // The redirect points at a second peer, so a followed redirect would show up in that peer's list
  // of requests, which has to stay empty.
  test::PeerReply moved{302, ""};
  moved.location = elsewhere.base_url() + "/moved";
  peer.answer("GET /moved", moved);
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  TransportRequest r = request_to(peer, "/moved");
  r.token = "tok";
  auto reply = (*transport)->request(r);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpTransport, RefusesAddressesItCannotUse) {
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  TransportRequest r;
  // 99999 does not fit a 16-bit port, and the transport reports it in the same words as split_url
  // does.
  r.url = "http://127.0.0.1:99999/";
  EXPECT_EQ((*transport)->request(r).error().to_string(), "bad port in http://127.0.0.1:99999/");
  r.url = "file:///etc/passwd";
  EXPECT_EQ((*transport)->request(r).error().to_string(), "not a web address: file:///etc/passwd");
  // Nothing listens on a port that was just closed.
  std::uint16_t closed = 0;
  {
    // Port 0 lets the system pick a free port. The number has to be read while the listener lives,
    // since leaving this block destroys the listener and closes the port.
    auto l = TcpListener::bind_loopback(0, nullptr);
    ASSERT_TRUE(l);
    closed = (*l)->port();
  }
  r.url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  auto failed = (*transport)->request(r);
  ASSERT_FALSE(failed);
  // The text comes from the platform's side and differs between systems, so the test asks only
  // that there is one.
  EXPECT_FALSE(failed.error().to_string().empty());
}

TEST(HttpTransport, CancelRefusesNewRequests) {
  test::HttpPeer peer;
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  (*transport)->cancel();
  // Cancelling is lasting: a request made after it fails at once and never reaches the peer.
  EXPECT_EQ((*transport)->request(request_to(peer, "/")).error().to_string(), "TeamSpeak is closing");
  EXPECT_TRUE(peer.requests().empty());
}

// Wine's WinHTTP honours neither its receive time-out nor a request handle
// closed under a waiting call, so these run where the transport is libcurl.
#ifndef _WIN32
TEST(HttpTransport, CancelEndsARequestInFlight) {
  test::HttpPeer peer;
  // The final true has the peer hold its answer back, so the request is still waiting when the
  // cancel comes.
  peer.answer("GET /slow", {200, "late", "text/plain", true});
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  std::shared_ptr<ServiceTransport> shared(std::move(*transport));
  // Written by the waiting thread and read here only after the join, so it needs no lock.
  std::optional<Result<TransportReply>> result;
  std::thread waiting([&] {
    TransportRequest r = request_to(peer, "/slow");
    // Far longer than the test runs, so the request can't end by its own time-out and be taken for
    // a cancelled one.
    r.timeout = std::chrono::seconds(600);
    result = shared->request(r);
  });
  // The cancel must wait until the peer has seen the request. An earlier one would meet a request
  // not yet sent, which fails with the same text, and the test would pass without ending anything
  // in flight.
  ASSERT_TRUE(test::wait_until([&] { return peer.requests().size() == 1; }));
  shared->cancel();
  waiting.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "TeamSpeak is closing");
}

TEST(HttpTransport, ASilentServiceTimesOut) {
  test::HttpPeer peer;
  peer.answer("GET /silent", {200, "never", "text/plain", true});
  auto transport = open_http_session();
  ASSERT_TRUE(transport);
  TransportRequest r = request_to(peer, "/silent");
  r.timeout = std::chrono::milliseconds(200);
  auto reply = (*transport)->request(r);
  ASSERT_FALSE(reply);
  // Only this part of the message is compared; the full text is printed if it is missing.
  EXPECT_NE(reply.error().to_string().find("timed out"), std::string::npos) << reply.error().to_string();
  peer.release();
}
#endif

// The first load expects nothing, so the addresses must be ones that no earlier run left a token
// under. Removing one address's token must leave the other's in place.
TEST(TokenStore, KeepsOneTokenPerServiceAddress) {
  const std::string a = "https://a.example/" + test::private_endpoint_name();
  const std::string b = "https://b.example/" + test::private_endpoint_name();
  auto store_a = credential_store(a);
  auto store_b = credential_store(b);
  EXPECT_EQ(store_a->load(), std::nullopt);
  ASSERT_TRUE(store_a->save("first"));
  ASSERT_TRUE(store_a->save("second"));  // a later sign-in overwrites
  ASSERT_TRUE(store_b->save("other"));
  // A second store object for the same address reads the token, which shows that it is kept
  // outside the object that saved it.
  EXPECT_EQ(credential_store(a)->load(), "second");
  EXPECT_EQ(store_b->load(), "other");
  store_a->remove();
  EXPECT_EQ(store_a->load(), std::nullopt);
  EXPECT_EQ(store_b->load(), "other");
  store_b->remove();
  store_b->remove();  // nothing there: ignored
}

// Saving succeeds in both cases; it is the load that turns away an empty token and one that isn't
// valid UTF-8, reporting each as no token at all.
TEST(TokenStore, ReadsNoEmptyOrBrokenToken) {
  const std::string a = "https://c.example/" + test::private_endpoint_name();
  auto store = credential_store(a);
  ASSERT_TRUE(store->save(""));
  EXPECT_EQ(store->load(), std::nullopt);
  ASSERT_TRUE(store->save("\xFF\xFE"));
  EXPECT_EQ(store->load(), std::nullopt);
  store->remove();
}

#ifndef _WIN32
// Needs XDG_CONFIG_HOME to be set, since the path is built straight from it. This test leaves its
// token behind.
TEST(TokenStore, TheTokenFileIsTheUsersOnly) {
  const std::string a = "https://d.example";
  ASSERT_TRUE(credential_store(a)->save("secret"));
  const auto dir = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "tavro_radio";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0700 for
  // the directory, 0600 for each file in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  // Holds only while nothing else is left in the directory, so other tests sharing it must remove
  // their tokens.
  EXPECT_EQ(files, 1);
}
#endif

TEST(Randomness, GivesTheAskedBytes) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equal results mean a
  // generator that repeats itself.
  EXPECT_NE(*a, *b);
  // The well-known SHA-256 test value for "abc", which also pins the lower-case hex form.
  EXPECT_EQ(text::hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavro::radio
