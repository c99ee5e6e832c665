// A community that answers with what no service should send: replies far
// above any record's size, replies that stall halfway, and text that is not
// UTF-8. Every request the launcher makes, its own periodic ones included,
// stops at its cap with one clear error, and outside text reaches the page
// and the log as UTF-8.
#include <gtest/gtest.h>

#include <functional>

#include "launcher/core/local_commands.h"
#include "launcher/eden/editor_jobs.h"
#include "launcher/eden/review_relay.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/service/account_requests.h"
#include "launcher/service/command_fixture.h"
#include "launcher/service/community_requests.h"
#include "launcher/teamspeak/commands.h"
#include "launcher/teamspeak/radio_requests.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::service {
namespace {

using namespace std::chrono_literals;
using tavro::test::FakeCommunity;
using tavro::test::Fault;

constexpr const char* kOverCap =
    "error decoding response body: the service's reply is larger than the 8 MiB the launcher reads";

template <class T>
std::string failure_of(const Result<T>& r) {
  return r ? std::string("<no failure>") : r.error().to_string();
}

TEST(HostileReplies, EveryRequestThatReadsAReplyStopsAtTheRecordsCap) {
  FakeCommunity fake;
  const ApiClient api = *api_for_url(fake.base_url(), fake.add_token());
  eden::test::FakeHost host;
  host.api = api;
  const eden::Json ids = eden::review_mission_ids("Op.Altis", eden::Json::object());
  struct Case {
    const char* route;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      // What the launcher asks by itself, every few seconds.
      {"/radio", [&] { return failure_of(teamspeak::get_radio_status(api)); }},
      {"/eden/poll",
       [&] {
         auto reply = eden::post_json(api, "/eden/poll", eden::Json::object(), 30s);
         return reply ? failure_of(reply->read_all()) : reply.error().to_string();
       }},
      {"/review/checks", [&] { return failure_of(eden::post_review(host, "/review/checks", ids)); }},
      {"/review/report", [&] { return failure_of(eden::post_review(host, "/review/report", ids)); }},
      // The records of the page's commands.
      {"/info", [&] { return failure_of(get_info(api)); }},
      {"/servers", [&] { return failure_of(get_servers(api)); }},
      {"/sessions", [&] { return failure_of(get_sessions(api)); }},
      {"/me", [&] { return failure_of(get_me(api)); }},
      {"/me/getting-started", [&] { return failure_of(getting_started_checklist(api)); }},
      {"/auth/token", [&] { return failure_of(exchange_token(api, "c0de", "v3r")); }},
      {"/teamspeak", [&] { return failure_of(get_ts_link(api)); }},
      {"/teamspeak/online", [&] { return failure_of(get_ts_online(api)); }},
  };
  // Far above the cap and sent without a length, so only reading finds its
  // size; and a little above it, its length announced.
  const Fault replies[] = {Fault::generated(64ull << 20), Fault::reply(200, std::string((8 << 20) + 1, ' '))};
  for (const auto& reply : replies) {
    for (const auto& c : cases) {
      fake.fault(c.route, reply.once());
      EXPECT_EQ(c.run(), kOverCap) << c.route << (reply.generated_bytes ? "" : " (announced)");
    }
  }
}

TEST(HostileReplies, ATransferCodingOtherThanChunkedIsRefusedAtTheHeaders) {
  FakeCommunity fake;
  const ApiClient api = *api_for_url(fake.base_url(), fake.add_token());
  const std::string refused = "refused the answer from " + api.base_url +
                              ": the service sent its reply in a transfer encoding the launcher doesn't read (";
  struct Case {
    std::string coding;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      // Compressed for real: decoded, it would be a good record.
      {"gzip", refused + "gzip)"},
      {"deflate", refused + "deflate)"},
      {"identity", refused + "identity)"},
      {"gzip, chunked", refused + "gzip, chunked)"},
      {"Chunked", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.fault("/servers", Fault::transfer_encoded(c.coding).first(2));
    // Refused as the headers arrive: the send fails, nothing is read.
    auto raw = send_raw(api, endpoint("GET", "/servers", 30s, kRecordReply));
    EXPECT_EQ(raw.ok(), !c.failure) << c.coding;
    auto servers = get_servers(api);
    EXPECT_EQ(servers ? std::nullopt : std::optional(servers.error().to_string()), c.failure) << c.coding;
  }
}

TEST(HostileReplies, ARecordNotCompleteWithinItsTimeOutIsADecodingError) {
  FakeCommunity fake;
  const ApiClient api = *api_for_url(fake.base_url(), fake.add_token());
  // The status line, the headers and a few bytes, then nothing.
  fake.fault("/teamspeak", Fault::stalled(5));
  auto status = read_ts_link_status(api, endpoint("GET", "/teamspeak", 3s, kRecordReply));
  EXPECT_EQ(failure_of(status), "error decoding response body: operation timed out");
  fake.release();
}

TEST(HostileReplies, ServiceTextThatIsNotUtf8IsMendedWhereItEnters) {
  test::Community c;
  core::register_local_commands(c.table);
  teamspeak::register_teamspeak_commands(c.table);
  const ApiClient api = *core::signed_in_api(c.state());

  struct Case {
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {"down \xFF for now", "down \xEF\xBF\xBD for now"},
      {"cut short \xC3", "cut short \xEF\xBF\xBD"},
      {R"({"error":"fine \u00fc"})", "fine \xC3\xBC"},
  };
  for (const auto& k : cases) {
    c.fake.fault("/me", Fault::text(500, k.body).once());
    EXPECT_EQ(failure_of(get_me(api)), "loading your profile failed: HTTP 500 " + k.detail) << k.body;
  }

  // The radio relay keeps the failure of its status check for the page,
  // which reads it with `radio_transcripts`, and gets it back from
  // `set_radio_transcripts` after the consent is stored.
  c.fake.fault("/radio", Fault::text(500, "down \xFF for now").once());
  auto checked = teamspeak::get_radio_status(api);
  const std::string error = failure_of(checked);
  EXPECT_EQ(error, "loading radio transcripts failed: HTTP 500 down \xEF\xBF\xBD for now");
  c.state().change_radio_status([&](teamspeak::RelayStatus& r) { r.error = error; });
  auto [read, status] = c.call("radio_transcripts");
  ASSERT_TRUE(read) << status.dump();
  EXPECT_EQ(status["error"], error);
  auto [set, after] = c.call("set_radio_transcripts", R"({"enabled":true})");
  ASSERT_TRUE(set) << after.dump();
  EXPECT_EQ(after["consent"], true);
  EXPECT_EQ(after["error"], error);
}

}  // namespace
}  // namespace tavro::service
