// The fake community's editor endpoints, as the Eden bridge's tests use them.
#include <httplib.h>

#include <gtest/gtest.h>

#include <future>

#include "tests/support/fake_service/control.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

// Members are built in the order declared: token and client both need the fake, so it has to stay
// first. Each test gets a fresh fake, with no requests or jobs left over from another.
struct Editor : ::testing::Test {
  FakeCommunity fake;
  std::string token = fake.add_token();
  httplib::Client client{"127.0.0.1", fake.port()};
  httplib::Result post(const std::string& route, const std::string& body) {
    return client.Post(std::string(kApiPrefix) + route, {{"Authorization", "Bearer " + token}}, body,
                       "application/json");
  }
};

TEST_F(Editor, ResultsAndReportsAreTakenAndKept) {
  EXPECT_EQ(post("/eden/result", R"({"id":"j1","response":{"ok":true}})")->status, 204);
  EXPECT_EQ(post("/review/report", R"({"folder":"Op.Altis","report":null})")->status, 204);
  // The body is compared as text, so the fake must keep it exactly as sent.
  EXPECT_EQ(fake.last("/eden/result")->body, R"({"id":"j1","response":{"ok":true}})");
  EXPECT_EQ(fake.last("/review/report")->body, R"({"folder":"Op.Altis","report":null})");
  // Bypasses post(), which would add the Authorization header.
  EXPECT_EQ(client.Post(std::string(kApiPrefix) + "/eden/result", "{}", "application/json")->status, 401)
      << "a sign-in is needed";
}

TEST_F(Editor, ChecksAnswerTheirDocument) {
  EXPECT_EQ(post("/review/checks", "{}")->body, R"({"checks":[]})");
  fake.set_body("/review/checks", R"({"checks":[{"id":1}]})");
  EXPECT_EQ(post("/review/checks", "{}")->body, R"({"checks":[{"id":1}]})");
}

TEST_F(Editor, APollIsHeldUntilAJobComes) {
  // Much longer than the 50 ms wait below, so a poll still open then is held for lack of a job,
  // and the queued job is what ends it.
  fake.set_eden_poll_hold(20s);
  auto held = std::async(std::launch::async, [&] { return post("/eden/poll", R"({"game":null,"tools":true})"); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  fake.queue_eden_job(R"({"id":"j2","cmd":"info","args":null})");
  auto reply = held.get();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"id":"j2","cmd":"info","args":null})");
}

TEST_F(Editor, TheControlQueuesJobsForAManualRun) {
  // With no hold time, a poll on an empty queue answers 204 at once.
  fake.set_eden_poll_hold(0ms);
  EXPECT_EQ(run_control(fake, R"(job {"id":"j3", "cmd":"info"} )"), "ok");
  // The blanks around the job are gone while the one inside it is kept.
  EXPECT_EQ(post("/eden/poll", "{}")->body, R"({"id":"j3", "cmd":"info"})");
  EXPECT_EQ(run_control(fake, "job {nope").rfind("error: the job isn't JSON: ", 0), 0u);
  // Shows that the refused job was not queued and that the earlier one was handed out only once.
  EXPECT_EQ(post("/eden/poll", "{}")->status, 204);
}

}  // namespace
}  // namespace tavro::test
