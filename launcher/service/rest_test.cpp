#include "launcher/service/rest.h"

#include <gtest/gtest.h>

#include "launcher/core/errors.h"
#include "launcher/service/account_requests.h"
#include "launcher/service/test_server.h"

namespace tavro::service {
namespace {

using test::TestServer;

ApiClient api_for(const TestServer& server, std::optional<std::string> token = std::nullopt) {
  auto api = api_for_url(server.base_url(), std::move(token));
  EXPECT_TRUE(api.ok());
  return *api;
}

TEST(Rest, CheckResponseTurnsStatusesIntoTheirTexts) {
  TestServer server;
  // /s/<status>/<body kind>
  server.on("GET", R"(/api/launcher/v1/s/(\d+)/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    std::string kind = req.matches[2];
    if (kind == "json") res.set_content(R"({"other":1,"error":"the database is down"})", "application/json");
    if (kind == "numeric") res.set_content(R"({"error":5})", "application/json");
    if (kind == "text") res.set_content("oops\n", "text/plain");
    if (kind == "html") res.set_content("<html><body>Bad gateway</body></html>", "text/html");
    if (kind == "cut")
      res.set_content_provider(50, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        return false;
      });
  });
  struct Case {
    std::string path;
    std::string text;  // "" = passes
    bool refused_sign_in = false;
  };
  const std::string label = "your profile";
  const Case cases[] = {
      {"200/json", ""},
      {"204/none", ""},
      {"401/json", core::kUnauthorizedText, true},
      {"404/json", "your profile isn't available (the launcher may be turned off on this server)"},
      {"500/json", "loading your profile failed: HTTP 500 the database is down"},
      {"500/numeric", R"(loading your profile failed: HTTP 500 {"error":5})"},
      {"500/text", "loading your profile failed: HTTP 500 oops\n"},
      {"502/html", "loading your profile failed: HTTP 502 <html><body>Bad gateway</body></html>"},
      {"503/cut", "loading your profile failed: HTTP 503 "},
      {"409/none", "loading your profile failed: HTTP 409 "},
  };
  ApiClient api = api_for(server);
  for (const auto& c : cases) {
    Endpoint e;
    e.path = "/s/" + c.path;
    auto reply = send(api, e);
    ASSERT_TRUE(reply.ok()) << c.path;
    auto checked = check_response(std::move(*reply), label);
    if (c.text.empty()) {
      EXPECT_TRUE(checked.ok()) << c.path;
      if (c.path == "200/json") {
        EXPECT_NE(checked->read_all()->find("database"), std::string::npos) << "a passing body is untouched";
      }
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.path;
    EXPECT_EQ(checked.error().to_string(), c.text) << c.path;
    EXPECT_EQ(checked.error().is(Marker::unauthorized), c.refused_sign_in) << c.path;
  }
}

TEST(Rest, ABodyThatDoesNotReadAsTheRecordIsADecodingError) {
  TestServer server;
  server.on("GET", "/api/launcher/v1/me", [](const httplib::Request& req, httplib::Response& res) {
    std::string kind = req.get_param_value("kind");
    if (kind == "trailing") res.set_content(R"({"id":1} x)", "application/json");
    if (kind == "null") res.set_content(R"({"id":null})", "application/json");
    if (kind == "twice") res.set_content("{\"name\":\"a\",\n\"name\":\"b\"}", "application/json");
    if (kind == "cut")
      res.set_content_provider(50, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("{\"id\":1", 7);
        return false;
      });
  });
  ApiClient api = api_for(server, "tok");
  auto me = [&](const std::string& kind) {
    Endpoint e;
    e.path = "/me?kind=" + kind;
    return fetch_record<Player>(api, e, "your profile");
  };
  for (const char* kind : {"trailing", "null", "twice", "cut"}) {
    auto r = me(kind);
    ASSERT_FALSE(r.ok()) << kind;
    EXPECT_EQ(r.error().message(), "error decoding response body") << kind;
    ASSERT_FALSE(r.error().causes().empty());
  }
  EXPECT_NE(me("twice").error().causes()[0].find("duplicate field `name` at line 2"), std::string::npos)
      << me("twice").error().to_string();
}

TEST(Rest, ARequestWithoutReplyNamesTheCommunityAddress) {
  int port;
  { TestServer gone; port = gone.port(); }
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  auto api = api_for_url(address + "//");
  ASSERT_TRUE(api.ok());
  Endpoint e;
  e.path = "/me";
  auto wrapped = send(*api, e);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message(), "couldn't reach " + address);
  EXPECT_FALSE(wrapped.error().causes().empty());
  auto raw = send_raw(*api, e);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().to_string().find("couldn't reach"), std::string::npos);
}

TEST(Rest, AnAddressWithTrailingSlashesReachesThePathWithOneSlash) {
  TestServer server;
  server.on("GET", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":3,"name":"Ann"})", "application/json");
  });
  ApiClient api = new_api_client(server.base_url() + "///", (*api_for_url("x")).http, "tok");
  EXPECT_EQ(api.base_url, server.base_url());
  auto me = get_me(api);
  ASSERT_TRUE(me.ok()) << me.error().to_string();
  EXPECT_EQ(me->name, "Ann");
  EXPECT_EQ(server.seen().at(0).target, "/api/launcher/v1/me");
  EXPECT_EQ(server.seen().at(0).header("Authorization"), "Bearer tok");
}

TEST(Rest, PercentEncodeKeepsOnlyTheUnreservedCharactersAndAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"\xC3\xBC", "%C3%BC"},
      {"AZaz09-._~@", "AZaz09-._~@"},
      {"100%+?#&=\\", "100%25%2B%3F%23%26%3D%5C"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

}  // namespace
}  // namespace tavro::service
