/*
 * Drives the request layer end to end against an in-process fake community, which is told per path
 * what to answer. One group of tests sends plain endpoints through send() and check_response() and
 * compares the wording of each status. Another goes through get_me() to see which body failures
 * count as decoding errors and which stay transfer errors. The rest cover a community that has
 * gone, the joining of base address and path, and percent-encoding. A fault must be set before the
 * request it is meant for.
 */
#include "launcher/service/rest.h"

#include <gtest/gtest.h>

#include "launcher/core/errors.h"
#include "launcher/service/account_requests.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::service {
namespace {

using tavro::test::Fault;
using tavro::test::FakeCommunity;

// Uses EXPECT because GoogleTest's ASSERT macros return without a value, which a function
// returning ApiClient can't do.
ApiClient api_for(const FakeCommunity& fake, std::optional<std::string> token = std::nullopt) {
  auto api = api_for_url(fake.base_url(), std::move(token));
  EXPECT_TRUE(api.ok());
  return *api;
}

TEST(Rest, CheckResponseTurnsStatusesIntoTheirTexts) {
  const std::string json_error = R"({"other":1,"error":"the database is down"})";
  // Broken off after 7 of its 12 bytes, so reading the error body fails and error_detail() returns
  // an empty text: the expected message ends right after "HTTP 503 ".
  Fault cut = Fault::text(503, "partial body");
  cut.truncate_at = 7;
  struct Case {
    Fault fault;
    std::string text;  // "" = passes
    bool refused_sign_in = false;
    // Compared for every failing case, so leaving it unset asserts that there are no player words.
    // The 500 with a readable "error" text relies on this: only 400-499 may carry them.
    std::optional<std::string> player_words{};
  };
  // When "error" is missing, is not a string, or sits in a body that doesn't parse, the detail
  // falls back to the raw body, so {"error":5} is quoted whole. A blank reason stays in the
  // message, hence the two spaces after 403, but gives no player words.
  const Case cases[] = {
      {Fault::reply(200, json_error), ""},
      {Fault::reply(204), ""},
      {Fault::reply(401, json_error), core::kUnauthorizedText, true},
      {Fault::reply(404, json_error), "your profile isn't available (the launcher may be turned off on this server)"},
      {Fault::reply(500, json_error), "loading your profile failed: HTTP 500 the database is down"},
      // A refusal in the service's own words; not a body that merely came
      // with one, nor an empty reason.
      {Fault::reply(400, R"({"error":"that code isn't right"})"),
       "loading your profile failed: HTTP 400 that code isn't right", false, "that code isn't right"},
      {Fault::reply(429, R"({"error":"slow down"})"), "loading your profile failed: HTTP 429 slow down", false,
       "slow down"},
      {Fault::text(403, "forbidden"), "loading your profile failed: HTTP 403 forbidden"},
      {Fault::reply(403, R"({"error":" "})"), "loading your profile failed: HTTP 403  "},
      {Fault::reply(500, R"({"error":5})"), R"(loading your profile failed: HTTP 500 {"error":5})"},
      {Fault::reply(500, R"({"error":"cut off)"), R"(loading your profile failed: HTTP 500 {"error":"cut off)"},
      {Fault::reply(500, R"(["error","no object"])"), R"(loading your profile failed: HTTP 500 ["error","no object"])"},
      {Fault::text(500, "oops\n"), "loading your profile failed: HTTP 500 oops\n"},
      {Fault::reply(502, "<html><body>Bad gateway</body></html>", "text/html"),
       "loading your profile failed: HTTP 502 <html><body>Bad gateway</body></html>"},
      {cut, "loading your profile failed: HTTP 503 "},
      {Fault::reply(409), "loading your profile failed: HTTP 409 "},
  };
  FakeCommunity fake;
  ApiClient api = api_for(fake);
  Endpoint e{.path = "/check", .reply_limit = kRecordReply};
  for (const auto& c : cases) {
    fake.fault("/check", c.fault);
    std::string name = std::to_string(c.fault.status) + " " + c.fault.body;
    auto reply = send(api, e);
    // An error status still counts as a reply: send() fails only when no usable answer came, and
    // judging the status is left to check_response().
    ASSERT_TRUE(reply.ok()) << name;
    auto checked = check_response(std::move(*reply), "your profile");
    if (c.text.empty()) {
      ASSERT_TRUE(checked.ok()) << name;
      EXPECT_EQ(*checked->read_all(), c.fault.body) << "a passing body is untouched";
      continue;
    }
    ASSERT_FALSE(checked.ok()) << name;
    EXPECT_EQ(checked.error().to_string(), c.text) << name;
    EXPECT_EQ(checked.error().is(Marker::unauthorized), c.refused_sign_in) << name;
    EXPECT_EQ(checked.error().player_words(), c.player_words) << name;
  }
}

TEST(Rest, ABodyThatDoesNotReadAsTheRecordIsADecodingError) {
  FakeCommunity fake;
  // In turn: bytes left over after the object, a null where a value is needed, and a field given
  // twice.
  const Fault cases[] = {
      Fault::reply(200, R"({"id":1} x)"),
      Fault::reply(200, R"({"id":null})"),
      Fault::reply(200, "{\"name\":\"a\",\n\"name\":\"b\"}"),
  };
  ApiClient api = api_for(fake, "tok");
  for (const auto& c : cases) {
    fake.fault("/me", c);
    auto r = get_me(api);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), "error decoding response body") << c.body;
    ASSERT_FALSE(r.error().causes().empty()) << c.body;
  }
  fake.fault("/me", cases[2]);
  EXPECT_NE(get_me(api).error().causes()[0].find("duplicate field `name` at line 2"), std::string::npos);
}

// The player and the log learn that the connection ended early, not that
// the reply was malformed.
TEST(Rest, ABodyCutShortIsTheTransfersOwnError) {
  FakeCommunity fake;
  Fault cut = Fault::reply(200, R"({"id":1,"name":"x"})");
  // What arrives is {"id":1, which wouldn't parse either. The read fails first, and decode_body()
  // hands that error on unwrapped because the reply didn't time out.
  cut.truncate_at = 7;
  fake.fault("/me", cut);
  auto r = get_me(api_for(fake, "tok"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the connection closed early") << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("decoding"), std::string::npos) << r.error().to_string();
}

TEST(Rest, ARequestWithoutReplyNamesTheCommunityAddress) {
  // The fake lives only inside the inner block; once it is destroyed its port is known but no
  // longer served, so connecting fails.
  int port;
  { FakeCommunity gone; port = gone.port(); }
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  auto api = api_for_url(address + "//");
  ASSERT_TRUE(api.ok());
  Endpoint e{.path = "/me", .reply_limit = kRecordReply};
  auto wrapped = send(*api, e);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message(), "couldn't reach " + address);
  EXPECT_FALSE(wrapped.error().causes().empty());
  // The same endpoint without send()'s wrapping: the client's own error must not already contain
  // the layer that send() adds.
  auto raw = send_raw(*api, e);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().to_string().find("couldn't reach"), std::string::npos);
}

TEST(Rest, AnAddressWithTrailingSlashesReachesThePathWithOneSlash) {
  FakeCommunity fake;
  fake.add_token("tok");
  // The client for "x" is made only to borrow its HTTPS client; nothing is sent to that address.
  ApiClient api = new_api_client(fake.base_url() + "///", (*api_for_url("x")).http, "tok");
  EXPECT_EQ(api.base_url, fake.base_url());
  auto me = get_me(api);
  ASSERT_TRUE(me.ok()) << me.error().to_string();
  EXPECT_EQ(me->name, "Player One");
  // The target is compared whole, so a slash left on the base address would show up in front of
  // /api.
  EXPECT_EQ(fake.last("/me")->target, "/api/launcher/v1/me");
}

TEST(Rest, PercentEncodeKeepsOnlyTheUnreservedCharactersAndAt) {
  // Encoding goes byte by byte: the two-byte character becomes two escapes, 0xC3 giving C (12) and
  // 3. A "%" is itself escaped, so text that is already encoded would be encoded twice.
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
