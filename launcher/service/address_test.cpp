#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/url/url.h"
#include "launcher/service/http_client.h"
#include "launcher/service/rest.h"

namespace tavro::service {
namespace {

TEST(CommunityAddress, IsCheckedAndKeptAsTyped) {
  const std::string https_only = "the address must start with https://";
  const std::string empty = "enter your community's Tavro address";
  struct Case {
    std::string typed;
    std::string result;  // the address, or the error's whole text
    bool ok;
  };
  const Case cases[] = {
      {"  example.com///  ", "https://example.com", true},
      {"\t c.example:8443/Path/sub/ \n", "https://c.example:8443/Path/sub", true},
      {"HTTPS://C.Example", "HTTPS://C.Example", true},
      {"https://c.example/", "https://c.example", true},
      {"", empty, false},
      {"   ", empty, false},
      {" /// ", empty, false},
      {"ftp://files.example", https_only, false},
      {"steam://run/107410", https_only, false},
      {"file:///srv/tavro", https_only, false},
      // Plain http only to this machine: a token must not cross the network in clear.
      {"http://c.example", https_only, false},
      {"http://localhost.evil.example", https_only, false},
      {"http://127.0.0.1.nip.io", https_only, false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://127.9.9.9", "http://127.9.9.9", true},
      {"HTTP://LOCALHOST:3000", "HTTP://LOCALHOST:3000", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
  };
  for (const auto& c : cases) {
    auto r = validate_community_address(c.typed);
    ASSERT_EQ(r.ok(), c.ok) << c.typed;
    EXPECT_EQ(r.ok() ? *r : r.error().to_string(), c.result) << c.typed;
  }
}

TEST(CommunityAddress, AnAddressThatDoesNotParseCarriesTheParsersReason) {
  for (const char* typed : {"https://exa mple.com", "c.example:99999", "https://[::1"}) {
    auto r = validate_community_address(typed);
    ASSERT_FALSE(r.ok()) << typed;
    EXPECT_EQ(r.error().message(), "that isn't a valid web address") << typed;
    ASSERT_EQ(r.error().causes().size(), 1u) << typed;
    EXPECT_FALSE(r.error().causes()[0].empty());
  }
}

// The host the address check reads must be the host the HTTPS client
// contacts: every accepted address is handed to libcurl in a form whose own
// reading (its URL parser, which it uses to connect) names the same host.
TEST(CommunityAddress, TheHostCheckedIsTheHostContacted) {
  struct Case {
    std::string typed;
    bool accepted;
    std::string host;  // what both readings must name when accepted
  };
  const Case cases[] = {
      // A backslash ends the host for a web browser, not for every parser.
      {R"(http://127.0.0.1\@0.0.0.0:8080)", true, "127.0.0.1"},
      {R"(http://127.0.0.1\@example.com)", true, "127.0.0.1"},
      {R"(http://localhost\@example.com:80)", true, "localhost"},
      {R"(http://127.0.0.1:8080\@[::2]:9000)", true, "127.0.0.1"},
      {R"(https://c.example\@evil.example)", true, "c.example"},
      // Trailing dots and short forms of an IPv4 address are that address.
      {"http://127.0.0.1.", true, "127.0.0.1"},
      {"http://127.1.", true, "127.0.0.1"},
      {"http://127.1", true, "127.0.0.1"},
      {"http://0x7f.1:9000", true, "127.0.0.1"},
      {"http://2130706433", true, "127.0.0.1"},
      {"http://LOCALHOST:3000", true, "localhost"},
      {"http://[0:0::1]", true, "[::1]"},
      {"https://C.Example:8443/Path", true, "c.example"},
      {"https://bücher.example", true, "xn--bcher-kva.example"},
      {"http://user:pw@127.0.0.1:1", true, "127.0.0.1"},
      // Plain http to anything that only looks like this machine is refused.
      {"http://localhost.", false, ""},
      {"http://127.0.0.1.nip.io", false, ""},
      {R"(http://example.com\@127.0.0.1)", false, ""},
      {"http://0.0.0.0", false, ""},
      {"http://[::ffff:127.0.0.1]", false, ""},
  };
  auto http = HttpClient::create();
  ASSERT_TRUE(http.ok());
  Endpoint info{.path = "/info", .reply_limit = kRecordReply};
  std::string handed;
  (*http)->set_observer([&](const HttpRequest& r) { handed = r.url; });
  for (const auto& c : cases) {
    auto address = validate_community_address(c.typed);
    ASSERT_EQ(address.ok(), c.accepted) << c.typed;
    if (!address) continue;
    auto ours = url::parse(*address);
    ASSERT_TRUE(ours.ok()) << c.typed;
    EXPECT_EQ(ours->host(), c.host) << c.typed;
    // Stopped before it connects: only what libcurl was given matters.
    handed.clear();
    auto sent = (*http)->send(build_request(new_api_client(*address, *http, "tok"), info),
                              [] { return true; });
    EXPECT_FALSE(sent.ok());
    ASSERT_FALSE(handed.empty()) << c.typed;
    CURLU* u = curl_url();
    ASSERT_EQ(curl_url_set(u, CURLUPART_URL, handed.c_str(), 0), CURLUE_OK) << handed;
    char* host = nullptr;
    ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK) << handed;
    EXPECT_EQ(std::string(host), c.host) << c.typed << " was handed over as " << handed;
    curl_free(host);
    curl_url_cleanup(u);
  }
}

// A sync asks for many thousand files below one origin, and a plain path
// below an origin already read alike is handed over as it is; any other
// path still goes the whole way and is handed over as a browser reads it.
TEST(CommunityAddress, PathsBelowAKnownOriginAreHandedOverAsABrowserReadsThem) {
  auto http = HttpClient::create();
  ASSERT_TRUE(http.ok());
  std::string handed;
  (*http)->set_observer([&](const HttpRequest& r) { handed = r.url; });
  const std::string origin = "http://127.0.0.1:9";
  const char* paths[] = {
      "/mods/1/files/addons/f0.bin",  // plain: first the whole way, then as it is
      "/mods/1/files/addons/f0.bin",
      "/mods/1/files/a%20b/%C3%A9.pbo",
      "/mods/1/files/.hidden/x..y",
      "/mods/1/files/a/../b",
      "/mods/1/files/a/%2e%2E/b",
      "/mods/1/files/a/%2E/b",
      "/mods/1/files/./b",
      R"(/mods/1/files/a\b)",
      R"(/mods/1/files/a\@example.com/b)",
      "/mods/1/files/a b",
      "/mods/1/files/a//b",
      "/mods/1/files/a/",
      "/mods/1/files/a%2",
      "/mods/1/files/a%zz",
      "/mods/1/files/a?b=c#d",
      "/mods/1/files/\xC3\xA9",
  };
  for (const char* path : paths) {
    HttpRequest request{.method = "GET", .url = origin + path, .reply_limit = kRecordReply};
    handed.clear();
    EXPECT_FALSE((*http)->send(request, [] { return true; }).ok());
    auto ours = url::parse(origin + path);
    ASSERT_TRUE(ours.ok()) << path;
    EXPECT_EQ(handed, ours->href()) << path;
  }
}

}  // namespace
}  // namespace tavro::service
