// The long poll for editor jobs against the fake community: what each poll
// carries, how jobs are answered, and how the loop paces itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "launcher/eden/editor_jobs.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/service/rest.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::eden {
namespace {

using namespace std::chrono_literals;
using tavro::test::FakeCommunity;
using tavro::test::Fault;
using test::j;
using test::wait_until;

// A host whose switches the test flips while the loop runs.
struct SwitchedHost : test::FakeHost {
  std::atomic<bool> signed_in{true};
  std::atomic<bool> tools_on{false};
  std::optional<service::ApiClient> client() override { return signed_in ? api : std::nullopt; }
  bool tools_enabled() override { return tools_on; }
};

struct Polling : ::testing::Test {
  FakeCommunity fake;
  std::shared_ptr<SwitchedHost> host = std::make_shared<SwitchedHost>();
  std::shared_ptr<test::FakeEditor> editor = std::make_shared<test::FakeEditor>();
  std::mutex m;
  std::vector<std::chrono::milliseconds> pauses;
  std::atomic<bool> stopping{false};
  std::thread loop;

  Polling() {
    fake.set_eden_poll_hold(50ms);
    host->api = *service::api_for_url(fake.base_url(), fake.add_token("tok"));
  }
  void start() {
    loop = std::thread([this] {
      eden_poll_loop(host, editor, EdenTimings{}, [this](std::chrono::milliseconds d) {
        {
          std::lock_guard lock(m);
          pauses.push_back(d);
        }
        std::this_thread::sleep_for(1ms);  // the real pause, shortened
        return !stopping;
      });
    });
  }
  ~Polling() override {
    if (!loop.joinable()) return;
    stopping = true;
    host->signed_in = false;  // the next pass pauses, and the pause ends the loop
    fake.release();
    loop.join();
  }
  std::vector<std::chrono::milliseconds> paused() {
    std::lock_guard lock(m);
    return pauses;
  }
  // Waits for a poll whose body is `body`.
  bool polled_with(const std::string& body) {
    return wait_until([&] {
      for (const auto& r : fake.requests("/eden/poll"))
        if (r.body == body) return true;
      return false;
    });
  }
  std::vector<std::string> results(std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return fake.count("/eden/result") >= n; }));
    std::vector<std::string> out;
    for (const auto& r : fake.requests("/eden/result")) out.push_back(r.body);
    return out;
  }
};

TEST_F(Polling, WithoutAClientNothingIsSentAndTheLoopChecksAgainLater) {
  host->signed_in = false;
  start();
  ASSERT_TRUE(wait_until([&] { return paused().size() >= 3; }));
  for (auto d : paused()) EXPECT_EQ(d, 10s);
  EXPECT_EQ(fake.count("/*"), 0u);
  host->signed_in = true;
  EXPECT_TRUE(polled_with(R"({"game":null,"tools":false})")) << "a sign-in counts at the next pass";
}

TEST_F(Polling, EachPollCarriesTheGameAndTheToolsSwitch) {
  start();
  ASSERT_TRUE(polled_with(R"({"game":null,"tools":false})"));
  auto first = fake.last("/eden/poll");
  EXPECT_EQ(first->method, "POST");
  EXPECT_EQ(first->header("Authorization"), "Bearer tok");
  EXPECT_EQ(first->header("Content-Type"), "application/json");
  EXPECT_EQ(first->header("User-Agent"), "tavro-launcher/1.0.0");
  editor->set_state(Json::object());  // connected, no hello yet
  ASSERT_TRUE(polled_with(R"({"game":{},"tools":false})"));
  editor->set_state(j(R"({"world":"Altis","mission":"Op","path":"C:\\m\\Op.Altis\\"})"));
  host->tools_on = true;
  ASSERT_TRUE(polled_with(R"({"game":{"mission":"Op","path":"C:\\m\\Op.Altis\\","world":"Altis"},"tools":true})"));
  EXPECT_TRUE(paused().empty()) << "204 answers are followed at once";
}

TEST_F(Polling, JobsAreAnsweredAndPostedBack) {
  host->tools_on = true;
  editor->script = [](const std::string& cmd, const Json& args) { return test::ok(Json::array({cmd, args})); };
  fake.queue_eden_job(R"({"id":"j1","cmd":"list","args":{"limit":5},"extra":true})");
  start();
  auto posted = results(1);
  EXPECT_EQ(posted[0], R"({"id":"j1","response":{"data":["list",{"limit":5}],"ok":true}})");
  auto result = fake.last("/eden/result");
  EXPECT_EQ(result->header("Authorization"), "Bearer tok");
  EXPECT_EQ(editor->calls().at(0).timeout, 45s);
}

TEST_F(Polling, OddJobsStillGetAnAnswer) {
  fake.queue_eden_job("[1,2]");
  fake.queue_eden_job(R"({"id":"j2","cmd":5})");
  fake.queue_eden_job(R"({"id":7,"cmd":"pull"})");
  start();
  const std::string off = std::string(R"({"error":")") + kToolsOffText + R"(","ok":false})";
  auto posted = results(3);
  std::sort(posted.begin(), posted.end());  // the jobs ran side by side
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"id":"","response":)" + off + "}",
                                              R"({"id":"","response":)" + off + "}",
                                              R"({"id":"j2","response":)" + off + "}"}));
  EXPECT_TRUE(editor->calls().empty());
}

TEST_F(Polling, AnAnswerThatIsNotJsonIsDroppedAndThePollRepeatsAtOnce) {
  fake.fault("/eden/poll", Fault::reply(200, "not json").once());
  start();
  ASSERT_TRUE(wait_until([&] { return fake.count("/eden/poll") >= 3; }));
  EXPECT_TRUE(paused().empty());
  EXPECT_EQ(fake.count("/eden/result"), 0u);
}

TEST_F(Polling, RefusalsAndFailuresBackOff) {
  fake.fault("/eden/poll", Fault::reply(401).once());
  start();
  ASSERT_TRUE(wait_until([&] { return !paused().empty(); }));
  EXPECT_EQ(paused().front(), 15s);
  fake.fault("/eden/poll", Fault::reply(500).once());
  ASSERT_TRUE(wait_until([&] { return paused().size() >= 2; }));
  EXPECT_EQ(paused().at(1), 15s);
  fake.fault("/eden/poll", Fault::reply(202).once());  // any other status too
  ASSERT_TRUE(wait_until([&] { return paused().size() >= 3; }));
  EXPECT_EQ(paused().at(2), 15s);
}

TEST_F(Polling, AnUnreachableServiceBacksOff) {
  host->api = *service::api_for_url("http://127.0.0.1:1", std::string("tok"));
  start();
  ASSERT_TRUE(wait_until([&] { return paused().size() >= 2; }));
  for (auto d : paused()) EXPECT_EQ(d, 15s);
}

TEST_F(Polling, TwoJobsRunAtTheSameTime) {
  host->tools_on = true;
  // The first job's editor call lasts until the second job has reached the
  // editor, which only a thread of its own lets it do. Which answer is
  // posted first is up to the two threads.
  auto second_seen = std::make_shared<std::atomic<bool>>(false);
  editor->script = [second_seen](const std::string& cmd, const Json&) {
    if (cmd == "first") return test::ok(Json(wait_until([&] { return second_seen->load(); }) ? "beside" : "alone"));
    *second_seen = true;
    return test::ok(Json(cmd));
  };
  fake.queue_eden_job(R"({"id":"a","cmd":"first"})");
  fake.queue_eden_job(R"({"id":"b","cmd":"second"})");
  start();
  auto posted = results(2);
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"id":"a","response":{"data":"beside","ok":true}})",
                                              R"({"id":"b","response":{"data":"second","ok":true}})"}));
}

}  // namespace
}  // namespace tavro::eden
