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

// The poll loop on a thread of its own against a fake community of its own.
struct PollLoop {
  FakeCommunity fake;
  std::shared_ptr<SwitchedHost> host = std::make_shared<SwitchedHost>();
  std::shared_ptr<test::FakeEditor> editor = std::make_shared<test::FakeEditor>();
  std::mutex m;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::size_t> polls_before_pause;  // how many polls came before each pause
  std::atomic<bool> stopping{false};
  // The loop's clock: every reading is this much later than the one before,
  // so each poll seems to take this long, whatever it really takes.
  std::atomic<std::int64_t> poll_takes_ms{0};
  std::atomic<std::int64_t> clock_ms{0};
  std::thread loop;

  PollLoop() {
    fake.set_eden_poll_hold(50ms);
    host->api = *service::api_for_url(fake.base_url(), fake.add_token("tok"));
  }
  void start() {
    auto pause = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(m);
        pauses.push_back(d);
        polls_before_pause.push_back(fake.count("/eden/poll"));
      }
      std::this_thread::sleep_for(1ms);  // the real pause, shortened
      return !stopping;
    };
    auto now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms += poll_takes_ms));
    };
    loop = std::thread([this, pause, now] { eden_poll_loop(host, editor, EdenTimings{}, pause, now); });
  }
  ~PollLoop() {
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
  std::size_t paused_for(std::chrono::milliseconds d) {
    auto all = paused();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), d));
  }
  std::vector<std::size_t> polls_at_pauses() {
    std::lock_guard lock(m);
    return polls_before_pause;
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

struct Polling : ::testing::Test, PollLoop {};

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

TEST_F(Polling, APollAnsweredAtOnceWithoutAJobWaitsOutTheInterval) {
  // How long the 204 seems to take, and the pause that follows it.
  const std::pair<std::int64_t, std::optional<std::chrono::milliseconds>> cases[] = {
      {0, 2s}, {1500, 500ms}, {1999, 1ms}, {2000, std::nullopt}, {40000, std::nullopt}};
  for (const auto& [takes, pause] : cases) {
    PollLoop t;
    t.poll_takes_ms = takes;
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.fake.count("/eden/poll") >= 3; })) << takes;
    auto got = t.paused();
    if (pause) {
      ASSERT_FALSE(got.empty()) << takes;
      EXPECT_EQ(got.front(), *pause) << takes;
    } else {
      EXPECT_TRUE(got.empty()) << "a long poll the service held is followed at once: " << takes;
    }
  }
}

TEST_F(Polling, JobsOneAfterAnotherKeepAFloorBetweenPolls) {
  // A service that has a job at every poll and takes each answer at once:
  // three jobs, then 204. How long each poll seems to take, and the pause
  // that follows each of the three jobs.
  const std::pair<std::int64_t, std::optional<std::chrono::milliseconds>> cases[] = {
      {0, 250ms}, {100, 150ms}, {249, 1ms}, {250, std::nullopt}, {40000, std::nullopt}};
  for (const auto& [takes, floor] : cases) {
    PollLoop t;
    t.poll_takes_ms = takes;
    for (const char* id : {"j1", "j2", "j3"})
      t.fake.queue_eden_job(R"({"id":")" + std::string(id) + R"(","cmd":"list"})");
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.fake.count("/eden/poll") >= 5; })) << takes;
    std::vector<std::chrono::milliseconds> after_jobs;
    std::vector<std::size_t> polls_before;
    auto got = t.paused();
    auto polls = t.polls_at_pauses();
    for (std::size_t i = 0; i < got.size(); ++i)
      if (polls[i] <= 3) {
        after_jobs.push_back(got[i]);
        polls_before.push_back(polls[i]);
      }
    if (floor) {
      EXPECT_EQ(after_jobs, (std::vector<std::chrono::milliseconds>{*floor, *floor, *floor})) << takes;
      EXPECT_EQ(polls_before, (std::vector<std::size_t>{1, 2, 3})) << takes;
    } else {
      EXPECT_TRUE(after_jobs.empty()) << "a poll held at least the floor is followed at once: " << takes;
    }
    EXPECT_EQ(t.results(3).size(), 3u) << takes;
  }
}

TEST_F(Polling, AnAnswerThatIsNoJobBacksOff) {
  struct Case {
    const char* what;
    Fault fault;
    bool job_queued = false;  // the fault spoils a job's answer
  };
  const Case cases[] = {
      {"not JSON", Fault::reply(200, "not json")},
      {"a web page", Fault::text(200, "<html><body>maintenance</body></html>")},
      {"larger than a record", Fault::generated(9u << 20, 200)},
      {"a job cut short", Fault::truncated(10), true},
      // JSON, but no object with a text "cmd": a service or a proxy saying
      // "nothing for you".
      {"an empty object", Fault::reply(200, "{}")},
      {"null", Fault::reply(200, "null")},
      {"an empty array", Fault::reply(200, "[]")},
      {"an array", Fault::reply(200, "[1,2]")},
      {"a text", Fault::reply(200, R"("x")")},
      {"a number", Fault::reply(200, "5")},
      {"true", Fault::reply(200, "true")},
      {"no cmd", Fault::reply(200, R"({"id":"j1"})")},
      {"a null cmd", Fault::reply(200, R"({"id":"j1","cmd":null})")},
      {"a numeric cmd", Fault::reply(200, R"({"id":"j2","cmd":5})")},
      {"an object as cmd", Fault::reply(200, R"({"id":"j2","cmd":{"name":"list"}})")},
  };
  for (const auto& [what, fault, job_queued] : cases) {
    PollLoop t;
    if (job_queued) t.fake.queue_eden_job(R"({"id":"j1","cmd":"list"})");
    t.fake.fault("/eden/poll", fault.once());
    t.start();
    // A loop that took the answer for a job polls on without a pause.
    ASSERT_TRUE(wait_until([&] { return !t.paused().empty() || t.fake.count("/eden/poll") >= 3; })) << what;
    ASSERT_FALSE(t.paused().empty()) << what;
    EXPECT_EQ(t.paused().front(), 15s) << what;
    EXPECT_EQ(t.polls_at_pauses().front(), 1u) << what;
    EXPECT_EQ(t.fake.count("/eden/result"), 0u) << what;
  }
}

TEST_F(Polling, AJobWhoseIdIsNoTextIsAnsweredWithTheEmptyId) {
  const char* jobs[] = {
      R"({"id":1,"cmd":"list","args":{"limit":5}})",
      R"({"id":null,"cmd":"list","args":{"limit":5}})",
      R"({"id":{"n":1},"cmd":"list","args":{"limit":5}})",
      R"({"cmd":"list","args":{"limit":5}})",
  };
  for (const char* job : jobs) {
    PollLoop t;
    t.host->tools_on = true;
    t.editor->script = [](const std::string& cmd, const Json& args) { return test::ok(Json::array({cmd, args})); };
    t.fake.queue_eden_job(job);
    t.start();
    EXPECT_EQ(t.results(1).at(0), R"({"id":"","response":{"data":["list",{"limit":5}],"ok":true}})") << job;
    // The next poll follows at the pace after a job, not after a failure.
    ASSERT_TRUE(wait_until([&] { return !t.paused().empty(); })) << job;
    EXPECT_EQ(t.paused().front(), 250ms) << job;
    EXPECT_EQ(t.polls_at_pauses().front(), 1u) << job;
  }
}

TEST_F(Polling, RefusalsAndFailuresBackOff) {
  start();
  for (int status : {401, 500, 202}) {  // any other status too
    const std::size_t before = paused_for(15s);
    fake.fault("/eden/poll", Fault::reply(status).once());
    EXPECT_TRUE(wait_until([&] { return paused_for(15s) > before; })) << status;
  }
}

TEST_F(Polling, AnUnreachableServiceBacksOff) {
  host->api = *service::api_for_url("http://127.0.0.1:1", std::string("tok"));
  start();
  ASSERT_TRUE(wait_until([&] { return paused().size() >= 2; }));
  for (auto d : paused()) EXPECT_EQ(d, 15s);
}

TEST_F(Polling, JobsRunOnAFewThreadsAndTheRestWaitAtTheService) {
  // A service that hands out a job at every poll and holds every answer, to
  // a player with the default settings: "review_data" goes to the editor.
  constexpr std::size_t kJobs = 20;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kJobs; ++i) {
    ids.push_back("j" + std::to_string(100 + i));
    fake.queue_eden_job(R"({"id":")" + ids.back() + R"(","cmd":"review_data"})");
  }
  fake.fault("/eden/result", Fault::delayed(1h));
  start();
  const std::size_t in_hand = kJobThreads + kJobsWaiting;
  // Every job thread waits for the service to take its answer and the queue
  // is full: the loop polls no more.
  ASSERT_TRUE(wait_until(
      [&] { return fake.count("/eden/result") == kJobThreads && fake.count("/eden/poll") == in_hand; }));
  // The answers are taken: the waiting jobs run, and as many new ones come.
  fake.release();
  ASSERT_TRUE(wait_until([&] {
    return fake.count("/eden/result") == 2 * kJobThreads && fake.count("/eden/poll") == in_hand + kJobThreads;
  }));
  fake.clear_faults();
  fake.release();
  std::vector<std::string> answered;
  for (const auto& body : results(kJobs)) answered.push_back(j(body)["id"].get<std::string>());
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, ids) << "every job is answered, once";
  EXPECT_EQ(fake.most_delayed(), kJobThreads) << "answers waiting on the service at once";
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
