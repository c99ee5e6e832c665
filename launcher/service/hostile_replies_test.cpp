// A community that answers with what no service should send: replies far
// above any record's size, and replies that stall halfway. Every request the
// launcher makes, its own periodic ones included, stops at its cap with one
// clear error.
#include <gtest/gtest.h>

#include <functional>

#include "launcher/eden/editor_jobs.h"
#include "launcher/eden/review_relay.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/service/account_requests.h"
#include "launcher/service/community_requests.h"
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
  for (const auto& c : cases) {
    // Far above the cap, sent without a length: only reading finds its size.
    fake.fault(c.route, Fault::generated(64ull << 20).once());
    EXPECT_EQ(c.run(), kOverCap) << c.route;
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

}  // namespace
}  // namespace tavro::service
