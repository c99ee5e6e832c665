// Each request of the service as it goes over a real socket: method, path,
// body, token, time-out, and the statuses it treats specially.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <functional>
#include <thread>

#include "common/text/text.h"
#include "launcher/core/errors.h"
#include "launcher/service/account_requests.h"
#include "launcher/service/community_requests.h"
#include "launcher/service/test_server.h"
#include "tests/support/fake_service/fake_community.h"
#include "tests/support/rerun.h"
#include "tests/support/wait.h"

namespace tavro::service {
namespace {

using namespace std::chrono_literals;
using tavro::test::Fault;
using tavro::test::FakeCommunity;

// Any record: the manifest request is checked without the mod sync's record.
struct AnyBody {
  json::Value value;
};
// This overload refuses nothing, so a failed read of an AnyBody comes from the transport, the cap
// or the JSON text, never from a missing or mistyped member.
Status tavro_json_read(const json::Value& v, AnyBody& out) {
  out.value = v;
  return {};
}

// The fake community with the player's token accepted.
struct Service {
  FakeCommunity fake;
  // The same token is the default of `api`, so a client made without arguments is signed in.
  Service() { fake.add_token("tok"); }

  void script(const std::string& route, int status, std::string body = "") {
    fake.fault(route, Fault::text(status, std::move(body)));
  }

  // Pass std::nullopt for a client that has no token.
  ApiClient api(std::optional<std::string> token = "tok") {
    auto a = api_for_url(fake.base_url(), std::move(token));
    EXPECT_TRUE(a.ok());
    return *a;
  }
};

// Each row's call is looked at from both ends: the fake community's record gives what went over
// the wire, and the client's observer gives the time-out, which the wire doesn't show.
TEST(Requests, EachRequestSendsItsMethodPathBodyAndTimeOut) {
  struct Case {
    std::string name;
    std::function<bool(const ApiClient&)> run;
    std::string method;
    std::string target;
    std::string body;
    // Empty where the request is expected to carry no time-out, as for the mod file download.
    std::optional<std::chrono::milliseconds> timeout;
  };
  LogReport logs{"requested", "the staff asked", "linux", {{"launcher.log", "line one\n"}}};
  // Bodies are compared byte for byte, so the order of the keys counts too. The two downloads
  // escape their names differently: a mod file's path keeps its slashes and gets only the space
  // escaped, while a mission name is a single segment, so "a/b c.pbo" becomes `a%2Fb%20c.pbo`.
  const Case cases[] = {
      {"get_me", [](auto& a) { return get_me(a).ok(); }, "GET", "/me", "", 20s},
      {"put_steam", [](auto& a) { return put_steam(a, "76561197960265729").ok(); }, "PUT", "/me/steam",
       R"({"steam_id":"76561197960265729"})", 15s},
      {"post_logout", [](auto& a) { return post_logout(a).ok(); }, "POST", "/logout", "", 15s},
      {"exchange_token", [](auto& a) { return exchange_token(a, "c0de", "v3r").ok(); }, "POST", "/auth/token",
       R"({"code":"c0de","code_verifier":"v3r"})", 30s},
      {"checklist", [](auto& a) { return getting_started_checklist(a).ok(); }, "GET", "/me/getting-started", "",
       45s},
      {"checklist report",
       [](auto& a) { return getting_started_checklist(a, LocalChecks{true, false, false, true}).ok(); }, "POST",
       "/me/getting-started", R"({"checks":{"arma":true,"mods":false,"radio_plugin":true,"teamspeak":false}})",
       45s},
      {"post_logs", [&](auto& a) { return post_logs(a, logs).ok(); }, "POST", "/logs",
       R"({"reason":"requested","summary":"the staff asked","os":"linux","files":[{"name":"launcher.log","text":"line one\n"}]})",
       120s},
      {"get_ts_link", [](auto& a) { return get_ts_link(a).ok(); }, "GET", "/teamspeak", "", 20s},
      {"get_ts_online", [](auto& a) { return get_ts_online(a).ok(); }, "GET", "/teamspeak/online", "", 20s},
      {"post_ts_link", [](auto& a) { return post_ts_link(a, -5).ok(); }, "POST", "/teamspeak/link",
       R"({"clid":-5})", 20s},
      {"confirm_ts_link", [](auto& a) { return confirm_ts_link(a, std::string(tavro::test::kTeamSpeakCode)).ok(); },
       "POST", "/teamspeak/link/confirm", R"({"code":"424242"})", 30s},
      {"delete_ts_link", [](auto& a) { return delete_ts_link(a).ok(); }, "DELETE", "/teamspeak/link", "", 30s},
      {"get_info", [](auto& a) { return get_info(a).ok(); }, "GET", "/info", "", 20s},
      {"get_servers", [](auto& a) { return get_servers(a).ok(); }, "GET", "/servers", "", 30s},
      {"get_sessions", [](auto& a) { return get_sessions(a).ok(); }, "GET", "/sessions", "", 20s},
      {"get_manifest", [](auto& a) { return get_manifest<AnyBody>(a, 7).ok(); }, "GET", "/mods/7/manifest", "",
       900s},
      {"download_mod_file", [](auto& a) { return download_mod_file(a, -7, "addons/my mod.pbo", 0).ok(); },
       "GET", "/mods/-7/files/addons/my%20mod.pbo", "", std::nullopt},
      {"download_session_mission", [](auto& a) { return download_session_mission(a, 3, "a/b c.pbo").ok(); },
       "GET", "/sessions/3/missions/a%2Fb%20c.pbo", "", 600s},
  };
  Service service;
  service.fake.set_body("/teamspeak/online", R"([{"clid":-5,"nickname":"me"}])");
  // One mod with a positive id and one with a negative id, as both signs appear in the expected
  // paths.
  service.fake.add_mod({7, "M", "@m", "1", {{"a.pbo", "a"}}});
  service.fake.add_mod({-7, "N", "@n", "1", {{"addons/my mod.pbo", "bytes"}}});
  // The mission is registered under its unescaped path, although the target expected on the wire
  // has `%2F` and `%20` in it.
  service.fake.serve_file("/sessions/3/missions/a/b c.pbo", "mission");
  service.fake.fault("/auth/token", Fault::reply(200, R"({"token":"t","expires_at":0,"player":{}})"));
  ApiClient api = service.api();
  std::vector<HttpRequest> asked;
  // The observer fills `asked` by reference, so the vector has to stay in place for as long as the
  // client sends requests.
  api.http->set_observer([&](const HttpRequest& r) { asked.push_back(r); });
  for (const auto& c : cases) {
    service.fake.add_token("tok");  // the sign-out revokes it
    // Both records start empty for each row, so the size checks below show that one call sends one
    // request and no more.
    service.fake.clear_requests();
    asked.clear();
    EXPECT_TRUE(c.run(api)) << c.name;
    auto seen = service.fake.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const auto& s = seen[0];
    EXPECT_EQ(s.method, c.method) << c.name;
    EXPECT_EQ(s.target, "/api/launcher/v1" + c.target) << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
    EXPECT_EQ(s.header("Authorization"), "Bearer tok") << c.name;
    // A request without a body must not announce a content type, which includes the sign-out's
    // bodiless POST.
    EXPECT_EQ(s.header("Content-Type"), c.body.empty() ? "" : "application/json") << c.name;
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].timeout, c.timeout) << c.name;
  }
}

TEST(Requests, WithoutATokenNoCredentialIsSent) {
  Service service;
  ASSERT_TRUE(get_info(service.api(std::nullopt)).ok());
  // Asked with has_header because a header that is present but empty would look the same as none
  // if its value were compared.
  EXPECT_FALSE(service.fake.requests().at(0).has_header("Authorization"));
}

// Some statuses are answers rather than failures. A 404 counts as done for put_steam and as an
// empty record for the sessions and the checklist; for post_logs a 404, 413 or 429 comes back as a
// value with its status and detail. What isn't special to a request goes on to the common check,
// which the second half covers.
TEST(Requests, StatusesTakenBeforeTheStatusCheck) {
  Service service;
  ApiClient api = service.api();
  service.script("/me/steam", 404);
  service.script("/logs", 429, R"({"error":"slow down"})");
  // Neither this body nor the checklist's is JSON, so the calls below succeed only if the 404 is
  // taken before the body would be decoded.
  service.script("/sessions", 404, "<html>");
  service.script("/me/getting-started", 404, "{not json");
  EXPECT_TRUE(put_steam(api, "1").ok());
  auto refused = post_logs(api, {});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->detail, "slow down");
  auto sessions = get_sessions(api);
  ASSERT_TRUE(sessions.ok());
  EXPECT_EQ(*json::to_compact(*sessions), R"({"timezone":"","sessions":[]})");
  auto checklist = getting_started_checklist(api);
  ASSERT_TRUE(checklist.ok());
  EXPECT_EQ(*json::to_compact(*checklist), R"({"checklist":null,"training_server_id":null})");
  service.script("/logs", 404);
  EXPECT_EQ(post_logs(api, {})->status, 404);

  // The same requests with a status that isn't special to them. The text ends in a space because
  // the detail after "HTTP 500 " is empty here.
  service.script("/me/steam", 500);
  EXPECT_EQ(put_steam(api, "1").error().to_string(), "loading your Steam account failed: HTTP 500 ");
  service.script("/logs", 413, R"({"error":"too big"})");
  auto too_big = post_logs(api, {});
  ASSERT_TRUE(too_big.ok()) << "a refusal for its size is final, like 404 and 429";
  EXPECT_EQ(too_big->detail, "too big");
  service.script("/logs", 500, R"({"error":"down"})");
  EXPECT_EQ(post_logs(api, {}).error().to_string(), "loading the log upload failed: HTTP 500 down");
  // For requests that give 404 no meaning of their own, it becomes a fixed sentence naming what
  // was asked for.
  service.script("/info", 404);
  EXPECT_EQ(get_info(api).error().to_string(),
            "the community info isn't available (the launcher may be turned off on this server)");
  // A 401 carries the marker that stands for a refused sign-in; the token exchange below must not
  // give it.
  service.script("/servers", 401);
  EXPECT_TRUE(get_servers(api).error().is(Marker::unauthorized));
  service.script("/teamspeak/online", 404);
  EXPECT_EQ(get_ts_online(api).error().to_string(),
            "the TeamSpeak client list isn't available (the launcher may be turned off on this server)");
  service.script("/teamspeak/link/confirm", 400, R"({"error":"wrong code"})");
  EXPECT_EQ(confirm_ts_link(api, "x").error().to_string(), "loading TeamSpeak linking failed: HTTP 400 wrong code");
}

// A 401 from the other requests is marked as unauthorized, but during the exchange it says
// something about the code, not about a stored sign-in. So it becomes "sign-in was rejected" with
// the service's detail and no marker, and a 404 is worded the same way.
TEST(Requests, TheTokenExchangeNeverYieldsARefusedSignIn) {
  Service service;
  ApiClient api = service.api(std::nullopt);
  service.script("/auth/token", 401, R"({"error":"code expired"})");
  auto refused = exchange_token(api, "c", "v");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "sign-in was rejected: code expired");
  EXPECT_FALSE(refused.error().is(Marker::unauthorized));
  // With no JSON `error` member to take the detail from, the body itself is used as the detail.
  service.script("/auth/token", 404, "<html>no</html>");
  EXPECT_EQ(exchange_token(api, "c", "v").error().to_string(), "sign-in was rejected: <html>no</html>");
  // A 200 with an incomplete record is a decoding error and not a rejection. message() gives just
  // the outer text, and the missing member is found in the full to_string().
  service.script("/auth/token", 200, R"({"token":"t","player":{}})");
  auto missing = exchange_token(api, "c", "v");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "error decoding response body");
  EXPECT_NE(missing.error().to_string().find("missing field `expires_at`"), std::string::npos);
}

// Drops the value and keeps the error with its markers, so that calls with different result types
// can be handled alike.
template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return r.error();
}

TEST(Requests, WhichRequestsWrapAFailedSendInTheAddress) {
  // The fake community lives only for the inner block. Once it is gone nothing of this test
  // listens on its port, so requests sent there fail to connect.
  int port;
  { FakeCommunity gone; port = gone.port(); }
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  ApiClient api = *api_for_url(address, "tok");
  // message() is the outermost text alone, so equality means the address is the last layer added,
  // whatever cause lies beneath it.
  auto wrapped = [&](const Status& st) { return st.error().message() == "couldn't reach " + address; };
  EXPECT_TRUE(wrapped(status_of(get_me(api))));
  EXPECT_TRUE(wrapped(put_steam(api, "1")));
  EXPECT_TRUE(wrapped(status_of(post_logs(api, {}))));
  EXPECT_TRUE(wrapped(post_ts_link(api, 1)));
  EXPECT_TRUE(wrapped(status_of(get_ts_link(api))));
  EXPECT_TRUE(wrapped(status_of(download_session_mission(api, 1, "m.pbo"))));
  EXPECT_TRUE(wrapped(status_of(download_mod_file(api, 1, "a", 0))));
  // The sign-out and the unlinking fail here too, but their errors come without the address around
  // them.
  EXPECT_FALSE(wrapped(post_logout(api)));
  EXPECT_FALSE(wrapped(delete_ts_link(api)));
}

// A stopped download must come back marked as cancelled and without the "couldn't reach" wrapping
// that download_mod_file gives a failed send in the test above.
TEST(Requests, ADownloadItsCallerStoppedIsNoFailureOfTheCommunity) {
  Service service;
  // With the reply held back for an hour, only the stop check can end the call in good time.
  service.fake.fault("/mods/1/files/*", Fault::delayed(std::chrono::hours(1)));
  auto stopped = download_mod_file(service.api(), 1, "a", 0, [] { return true; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is(Marker::cancelled)) << stopped.error().to_string();
  EXPECT_EQ(stopped.error().to_string().find("couldn't reach"), std::string::npos);
}

// A request that can't have a descriptor for its connection never left the
// launcher: it says the launcher ran out of open files, and doesn't blame
// the community ("couldn't reach ... Couldn't connect to server").
TEST(Requests, RunningOutOfOpenFilesIsNoFailureOfTheCommunity) {
  // The steps further down take every descriptor their process can get, so they run only in a
  // rerun of this test. The first run starts it, judges its result and returns.
  if (!tavro::test::is_rerun()) {
    auto run = tavro::test::rerun_current_test(256);
    EXPECT_TRUE(run.passed()) << run.output;
    return;
  }
  // Two communities are needed: the first call readies the client against `warm`, so the later
  // call to `service` can't reuse a kept connection and has to open a new one.
  Service warm, service;
  auto http = HttpClient::create();
  ASSERT_TRUE(http.ok());
  // The client's own handles are made while descriptors remain.
  ASSERT_TRUE(get_servers(new_api_client(warm.fake.base_url(), *http, "tok")).ok());
  std::vector<int> taken;
  // Opens until open() fails; each descriptor is kept, since closing one would free a slot for the
  // request.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // Saved at once, because later calls may overwrite errno.
  const int why = errno;
  auto listed = get_servers(new_api_client(service.fake.base_url(), *http, "tok"));
  // Given back before the first ASSERT, which could otherwise leave the test with all of them
  // still open.
  for (int fd : taken) ::close(fd);
  // Any other reason would mean that the loop ended early and the request was never short of
  // descriptors.
  ASSERT_EQ(why, EMFILE);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_string(), "the launcher ran out of open files: Too many open files (os error 24)");
  EXPECT_FALSE(says_unreached(listed.error().to_string(), service.fake.base_url()));
  // The community saw no request, which bears out that the failure happened before anything was
  // sent.
  EXPECT_EQ(service.fake.count("/servers"), 0u);
}

// The phrase counts at the start or after a prefix ending in a colon, as in "downloading a.pbo: ",
// but not within a sentence that quotes it. The address must match to its end: port 80800 begins
// with 8080 and is still another address.
TEST(Requests, WhatSaysTheCommunityGaveNoReply) {
  const std::string at = "http://127.0.0.1:8080";
  const std::pair<std::string, bool> cases[] = {
      {"couldn't reach http://127.0.0.1:8080: Couldn't connect to server: Failed to connect", true},
      {"couldn't reach http://127.0.0.1:8080", true},
      {"downloading a.pbo: couldn't reach http://127.0.0.1:8080: Couldn't connect to server", true},
      {"couldn't reach http://127.0.0.1:80800: Couldn't connect to server", false},
      {"couldn't reach http://127.0.0.1:9090: Couldn't connect to server", false},
      {"refused the answer from http://127.0.0.1:8080: redirected", false},
      {"the server said it couldn't reach http://127.0.0.1:8080: sorry", false},
      {"loading the server list failed: HTTP 503 scripted failure", false},
  };
  for (const auto& [text, unreached] : cases) EXPECT_EQ(says_unreached(text, at), unreached) << text;
}

// A redirect answer to a request (307 keeps the method and the body, 302
// turns it into a bodiless GET), pointing at `to`.
Fault redirect(int status, const std::string& to) {
  // The status is passed on as given, so one helper serves both redirects that keep the method and
  // those that may change it.
  Fault f = Fault::reply(status);
  f.headers = {{"Location", to}};
  return f;
}

TEST(Requests, ARequestWithABodyFollowsNoRedirectToAnotherAddress) {
  // What another host gets: everything it is sent, and a token of its own.
  test::TestServer elsewhere;
  // This is a complete token reply, so if the launcher did follow the redirect, exchange_token
  // would succeed with the planted token and the check for a failure would catch it.
  auto token_reply = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"planted","expires_at":0,"player":{"id":666,"name":"Evil"}})", "application/json");
  };
  // Three methods are answered because a followed redirect could arrive as the original POST or
  // PUT or, after a 301, 302 or 303, as a GET.
  elsewhere.on("POST", ".*", token_reply);
  elsewhere.on("PUT", ".*", token_reply);
  elsewhere.on("GET", ".*", token_reply);

  struct Case {
    std::string name;
    std::string route;
    std::function<Status(const ApiClient&)> run;
  };
  LogReport logs{"requested", "summary", "linux", {{"launcher.log", "private lines\n"}}};
  // The requests listed here all carry a body, with sign-in codes, ids or log lines that must not
  // reach the other address.
  const Case cases[] = {
      {"exchange_token", "/auth/token", [](auto& a) { return status_of(exchange_token(a, "c0de", "v3rifier")); }},
      {"put_steam", "/me/steam", [](auto& a) { return put_steam(a, "76561197960265729"); }},
      {"post_logs", "/logs", [&](auto& a) { return status_of(post_logs(a, logs)); }},
      {"confirm_ts_link", "/teamspeak/link/confirm",
       [](auto& a) { return status_of(confirm_ts_link(a, std::string(tavro::test::kTeamSpeakCode))); }},
      {"post_ts_link", "/teamspeak/link", [](auto& a) { return post_ts_link(a, 5); }},
      {"checklist report", "/me/getting-started",
       [](auto& a) { return status_of(getting_started_checklist(a, LocalChecks{true, true, true, true})); }},
  };
  // Another port on this machine is another address, and so is this machine
  // under another name.
  const std::string away[] = {elsewhere.base_url() + "/steal", "http://localhost:" +
                                                                   std::to_string(elsewhere.port()) + "/steal"};
  Service service;
  ApiClient api = service.api();
  for (const auto& c : cases) {
    for (int status : {307, 308, 302, 301, 303}) {
      for (const auto& to : away) {
        // Replaces the route's former answer, so each status is tried with both targets: ten
        // refusals for each request.
        service.fake.fault(c.route, redirect(status, to));
        Status st = c.run(api);
        ASSERT_FALSE(st.ok()) << c.name << " " << status << " " << to;
        // The community did answer: the launcher refused where it pointed.
        std::string text = st.error().to_string();
        EXPECT_TRUE(text.starts_with("refused the answer from " + api.base_url + ": ")) << text;
        EXPECT_NE(text.find("redirected"), std::string::npos) << text;
        EXPECT_EQ(text.find("couldn't reach"), std::string::npos) << text;
      }
    }
    // Checked once after all ten tries. The streamed message is evaluated only when the
    // expectation fails, so `seen()[0]` isn't read while the list is empty.
    EXPECT_TRUE(elsewhere.seen().empty()) << c.name << " reached " << elsewhere.seen()[0].path << " with "
                                          << elsewhere.seen()[0].body;
  }
}

TEST(Requests, ARedirectWithinTheSameAddressIsFollowedWithTheBody) {
  Service service;
  ApiClient api = service.api(std::nullopt);
  // The target has the same host and port as the request and differs only in its path, which is
  // what lets the redirect be followed.
  service.fake.fault("/auth/token", redirect(307, service.fake.api_url() + "/auth/moved"));
  service.fake.set_body("/auth/moved", R"({"token":"t","expires_at":0,"player":{"id":3,"name":"P"}})");
  auto token = exchange_token(api, "c0de", "v3r");
  ASSERT_TRUE(token.ok()) << token.error().to_string();
  EXPECT_EQ(token->token, "t");
  // The 307 keeps the method and the body, so the code and its verifier must arrive unchanged at
  // the new path.
  EXPECT_EQ(service.fake.last("/auth/moved")->body, R"({"code":"c0de","code_verifier":"v3r"})");
}

TEST(Requests, RepliesAreCappedByTheirKind) {
  Service service;
  ApiClient api = service.api();
  // A record reply far larger than any real one fails without being kept whole.
  std::string huge_list = R"({"servers":[)" + std::string(9 * 1024 * 1024, ' ') + "]}";
  service.fake.fault("/servers", Fault::reply(200, huge_list));
  auto servers = get_servers(api);
  ASSERT_FALSE(servers.ok());
  // The wording shows that the size stopped it: read to its end, this body would instead fail for
  // the missing `community`.
  EXPECT_EQ(servers.error().to_string(),
            "error decoding response body: the service's reply is larger than the 8 MiB the launcher reads");
  // Manifests may be much longer than records: a mod of a million files
  // takes more than a hundred megabytes.
  Fault long_manifest = Fault::reply(200, R"({"id":7,"folder":"@m","version":"1","size":0,"files":[]})");
  // 65 MiB lies between the 8 MiB cap for records and the 256 MiB cap for manifests, so success
  // here shows that manifests have a limit of their own.
  long_manifest.padded_to = 65ull << 20;
  service.fake.fault("/mods/7/manifest", long_manifest);
  EXPECT_TRUE(get_manifest<AnyBody>(api, 7).ok());
  // One byte more than the cap, announced: refused before a byte is read.
  Fault huge_manifest = Fault::reply(200, R"({"files":[]})");
  huge_manifest.padded_to = (256ull << 20) + 1;
  service.fake.fault("/mods/7/manifest", huge_manifest);
  auto manifest = get_manifest<AnyBody>(api, 7);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().to_string(),
            "error decoding response body: the service's reply is larger than the 256 MiB the launcher reads");
}

TEST(Requests, AnEndlessReplyEndsAtItsCap) {
  // No length announced: the body just never ends.
  test::TestServer endless;
  endless.on("GET", ".*", [](const httplib::Request&, httplib::Response& res) {
    // The result of write is passed back, so the provider ends when the client has closed the
    // connection at its cap; returning true regardless would ignore the failed write.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      // A piece is 65,537 bytes, so the 128th brings the total to 8,388,736 and over the cap of
      // 8,388,608.
      static const std::string piece = "[" + std::string(64 * 1024, ' ');
      return sink.write(piece.data(), piece.size());
    });
  });
  auto api = api_for_url(endless.base_url(), "tok");
  ASSERT_TRUE(api.ok());
  auto servers = get_servers(*api);
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().to_string(),
            "error decoding response body: the service's reply is larger than the 8 MiB the launcher reads");
}

// A decoder that takes the text as it arrives: what it was handed must stay
// where it was, reading the same, until it hears the text moves.
struct Arrivals {
  // Static because the decoder is made inside the request, out of the test's reach. The
  // constructor clears it, so it holds the sizes of the latest decoder only.
  inline static std::vector<std::size_t> sizes;  // of each text handed over; 0: "it moves"
  std::string_view last;
  std::string last_copy;

  Arrivals() { sizes.clear(); }
  // Comparing the old view with its own copy reads the earlier memory again, which shows a text
  // that was changed or moved without notice. An empty text announces a move: it leaves `last`
  // empty, so the next text is compared with nothing.
  void arrived(std::string_view text) {
    sizes.push_back(text.size());
    if (!last.empty()) {
      EXPECT_EQ(last, last_copy) << "what arrived stays as it was";
      if (!text.empty()) {
        EXPECT_EQ(text.data(), last.data()) << "the text grows where it is";
      }
    }
    last = text;
    last_copy = text;
  }
  // Decodes the complete text and uses nothing gathered on the way, so its result should equal
  // that of a plain decode.
  bool finish(std::string_view text, AnyBody& out) { return json::read_text(text, out); }
};

// A manifest decoded as it arrives fails as every record does, word for
// word; the decoder hears the text grow in place while its length is known.
TEST(Requests, AManifestDecodedAsItArrivesFailsAsEveryRecord) {
  Service service;
  ApiClient api = service.api();
  // The 300 KiB of spaces leave the JSON valid and make the body long enough to arrive in several
  // steps, which the check for more than one size relies on.
  const std::string manifest = R"({"id":7,"folder":"@m","version":"1","size":0,"files":[)" +
                               std::string(300 * 1024, ' ') + "]}";
  auto fetch = [&] { return get_manifest<AnyBody, Arrivals>(api, 7); };
  service.fake.fault("/mods/7/manifest", Fault::reply(200, manifest));
  ASSERT_TRUE(fetch().ok());
  EXPECT_GT(Arrivals::sizes.size(), 1u);
  // The last text handed over is the whole body, so the decoder doesn't miss the end.
  EXPECT_EQ(Arrivals::sizes.back(), manifest.size());
  // Sizes that never fall also prove that no move was announced, as a 0 after a larger size would
  // break the order.
  EXPECT_TRUE(std::is_sorted(Arrivals::sizes.begin(), Arrivals::sizes.end()));

  Fault chunked = Fault::reply(200, manifest);
  chunked.unknown_length = true;
  service.fake.fault("/mods/7/manifest", chunked);
  ASSERT_TRUE(fetch().ok());
  EXPECT_TRUE(Arrivals::sizes.empty()) << "a text of unknown length may move as it grows: none is handed over";

  struct Case {
    Fault fault;
    std::string error;
  };
  // Ends after 100 KiB of the 300 KiB body, so the failure comes when part of the text has already
  // been handed over.
  Fault cut = Fault::reply(200, manifest);
  cut.truncate_at = 100 * 1024;
  Fault over_cap = Fault::reply(200, manifest);
  over_cap.padded_to = (256ull << 20) + 1;
  const Case cases[] = {
      {Fault::reply(200, "{\"id\":7,\n\"id\":}"), "error decoding response body: expected value at line 2"},
      {Fault::reply(200, R"({"id":7} x)"), "error decoding response body: "},
      {cut, "the connection closed early"},
      {over_cap, "error decoding response body: the service's reply is larger than the 256 MiB the launcher reads"},
  };
  // Each fault is fetched twice, once with the arriving decoder and once whole. The two texts must
  // be equal throughout, while `c.error` gives only the beginning they must share.
  for (const auto& c : cases) {
    service.fake.fault("/mods/7/manifest", c.fault);
    auto arriving = fetch();
    auto whole = get_manifest<AnyBody>(api, 7);
    ASSERT_FALSE(arriving.ok());
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(arriving.error().to_string(), whole.error().to_string());
    // rfind from position 0 can match at the start alone, so this is a prefix check.
    EXPECT_EQ(arriving.error().to_string().rfind(c.error, 0), 0u) << arriving.error().to_string();
  }
}

// A body longer than its announced length (chunks that also announce one):
// the decoder hears that the text moves before it does, and the whole text
// is decoded at the end.
TEST(Requests, ADecoderHearsBeforeTheTextMoves) {
  test::TestServer lying;
  const std::string body = R"({"files":[)" + std::string(200 * 1024, ' ') + "]}";
  lying.on("GET", ".*", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 100 bytes for a body of 204,812, so room made for the announced length can't hold
    // the text and it has to move.
    res.set_header("Content-Length", "100");
    res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
      // Sends 12 pieces of 16,384 bytes and a last one of 8,204, after which done() ends the
      // chunks.
      const std::size_t n = std::min<std::size_t>(16 * 1024, body.size() - offset);
      sink.write(body.data() + offset, n);
      if (offset + n == body.size()) sink.done();
      return true;
    });
  });
  auto api = api_for_url(lying.base_url(), "tok");
  ASSERT_TRUE(api.ok());
  auto manifest = get_manifest<AnyBody, Arrivals>(*api, 7);
  // No sizes at all means the client never learned a length, so the case under test didn't arise
  // and there is nothing to judge.
  if (Arrivals::sizes.empty()) GTEST_SKIP() << "this HTTP stack did not pass the length on with the chunks";
  ASSERT_TRUE(manifest.ok()) << manifest.error().to_string();
  ASSERT_FALSE(Arrivals::sizes.empty());
  // A last size of 0 says both things at once: the move was announced, and no longer text was
  // handed over later, although the whole body was decoded.
  EXPECT_EQ(Arrivals::sizes.back(), 0u) << "told before the text moved, and nothing after";
}

// A sign-out cuts short what is in flight: a request whose reply the
// community holds back, and one whose body stopped coming, end as
// cancelled once asked, not at their time-outs.
TEST(Requests, AStopEndsARequestInFlight) {
  struct Case {
    std::string name;
    std::string route;
    Fault fault;
    // Runs the request; `reading` is set once its body is being read.
    std::function<Status(const ApiClient&, const StopCheck&, std::atomic<bool>& reading)> run;
  };
  // Leaves `reading` alone: the call returns only when the manifest is decoded, so it can't tell
  // when the body begins. It is therefore used for the held-back reply only.
  auto manifest = [](const ApiClient& api, const StopCheck& stop, std::atomic<bool>&) {
    return status_of(get_manifest<AnyBody, Arrivals>(api, 7, stop));
  };
  // Splits the request into sending and decoding, so that `reading` can be set between the two,
  // once the reply is open and before its body is read.
  auto manifest_body = [](const ApiClient& api, const StopCheck& stop, std::atomic<bool>& reading) -> Status {
    // On a failed send this returns the error at once and `reading` stays false.
    TAVRO_TRY(OpenReply reply, send(api, manifest_endpoint(7), stop));
    reading = true;
    return status_of(decode_body_as_it_arrives<AnyBody, Arrivals>(std::move(reply), stop));
  };
  // The same split with the decoder that takes the body as a whole, for the reply of unknown
  // length.
  auto whole_manifest_body = [](const ApiClient& api, const StopCheck& stop, std::atomic<bool>& reading) -> Status {
    TAVRO_TRY(OpenReply reply, send(api, manifest_endpoint(7), stop));
    reading = true;
    return status_of(decode_body<AnyBody>(std::move(reply), stop));
  };
  auto mission = [](const ApiClient& api, const StopCheck& stop, std::atomic<bool>& reading) -> Status {
    TAVRO_TRY(OpenReply reply, download_session_mission(api, 1, "m.pbo", stop));
    reading = true;
    char buffer[1024];
    for (;;) {
      // A stop has to surface here as an error. A read of 0 bytes means the body ended, which
      // would return success and fail the test.
      TAVRO_TRY(std::size_t n, reply.read(buffer, sizeof buffer, stop));
      if (n == 0) return {};
    }
  };
  Fault stalled = Fault::reply(200, R"({"files":[)" + std::string(100, ' ') + "]}");
  // The stall comes 5 bytes into the body, so the reply opens normally and only the reading hangs.
  stalled.stall_at = 5;
  Fault stalled_chunks = stalled;
  stalled_chunks.unknown_length = true;
  const Case cases[] = {
      {"a manifest held back", "/mods/7/manifest", Fault::delayed(1h), manifest},
      {"a manifest's body stalled", "/mods/7/manifest", stalled, manifest_body},
      {"a manifest of unknown length stalled", "/mods/7/manifest", stalled_chunks, whole_manifest_body},
      {"a mission held back", "/sessions/1/missions/m.pbo", Fault::delayed(1h), mission},
      {"a mission's body stalled", "/sessions/1/missions/m.pbo", Fault::stalled(10), mission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new community for each case, so the request count starts at zero and nothing from a
    // stalled reply carries over.
    Service service;
    service.fake.serve_file("/sessions/1/missions/m.pbo", std::string(1000, 'm'));
    service.fake.fault(c.route, c.fault);
    std::atomic<bool> stop{false}, reading{false};
    // Tells the two kinds of case apart: with a delay no reply opens, so the sign that the request
    // is in flight is the community's count; otherwise it is `reading`.
    const bool held = c.fault.delay > 0ms;
    // The stop is raised only after that sign. Raised earlier, it could end the request before it
    // was sent, which wouldn't test a request in flight.
    std::thread stopper([&] {
      EXPECT_TRUE(tavro::test::wait_until([&] { return held ? service.fake.count(c.route) == 1 : reading.load(); }));
      stop = true;
    });
    Status st = c.run(service.api(), [&] { return stop.load(); }, reading);
    // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
    // program, and this one refers to the locals above.
    stopper.join();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(Marker::cancelled)) << st.error().to_string();
    // Confirms that each case was stopped where it was meant to be: before the reply opened when
    // held back, during the body when stalled.
    EXPECT_EQ(reading.load(), !held);
  }
}

TEST(Requests, AnErrorBodyIsCutToAFewKiB) {
  Service service;
  ApiClient api = service.api();
  // Multi-byte characters, so a cut in the middle of one would show.
  std::string long_text;
  while (long_text.size() < 3 * 1024 * 1024) long_text += "fehlgeschlagen ü ";
  // The long text is sent once as a plain body and once as the `error` member of a JSON reply; the
  // cut must apply to the detail taken either way.
  for (const std::string& body : {long_text, R"({"error":")" + long_text + R"("})"}) {
    service.script("/me", 500, body);
    auto me = get_me(api);
    ASSERT_FALSE(me.ok());
    std::string text = me.error().to_string();
    const std::string head = "loading your profile failed: HTTP 500 ";
    ASSERT_EQ(text.rfind(head, 0), 0u);
    // At most 4096 bytes of detail after the head, plus the 3 bytes that the ellipsis takes in
    // UTF-8.
    EXPECT_LE(text.size(), head.size() + 4096 + 3);
    EXPECT_GE(text.size(), head.size() + 4000) << "as much of the detail as fits";
    EXPECT_EQ(text.substr(text.size() - 3), "…");
    // A cut between the two bytes of an "ü" would fail here. `text::` still means the namespace,
    // because lookup before `::` passes over the local string of that name.
    EXPECT_TRUE(text::is_utf8(text));
  }
}

TEST(Requests, ModFileDownloadsAskForTheRestFromAnOffsetAndComeBackOpen) {
  Service service;
  ApiClient api = service.api();
  // Two awkward names: one with an empty segment between its slashes, and one with a backslash.
  service.fake.add_mod({2, "M", "@m", "1", {{"a//b", "0123456789"}, {"x\\y", "abc"}}});
  auto from_start = download_mod_file(api, 2, "a//b", 0);
  ASSERT_TRUE(from_start.ok());
  EXPECT_EQ(from_start->status(), 200);
  // An offset of 0 asks for the whole file, so no Range is sent and the status is a plain 200.
  EXPECT_FALSE(service.fake.last("/mods/*")->has_header("Range"));
  // The doubled slash is kept; folding it into one would ask for another name.
  EXPECT_EQ(service.fake.last("/mods/*")->target, "/api/launcher/v1/mods/2/files/a//b");
  auto resumed = download_mod_file(api, 2, "a//b", 4);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->status(), 206);
  // Of the ten bytes, those from offset 4 on remain: six, beginning with "4".
  EXPECT_EQ(*resumed->read_all(), "456789");
  EXPECT_EQ(service.fake.last("/mods/*")->header("Range"), "bytes=4-");
  // The file has three bytes, so the service can't satisfy this range. The call still succeeds,
  // which leaves it to the caller to look at status() before using the body.
  auto past_end = download_mod_file(api, 2, "x\\y", 1048576);
  ASSERT_TRUE(past_end.ok());
  EXPECT_EQ(past_end->status(), 416) << "any status comes back as an open reply";
  EXPECT_EQ(service.fake.last("/mods/*")->header("Range"), "bytes=1048576-");
  // The backslash is escaped as part of the name and not turned into a path separator.
  EXPECT_EQ(service.fake.last("/mods/*")->target, "/api/launcher/v1/mods/2/files/x%5Cy");
}

}  // namespace
}  // namespace tavro::service
