// Guided reviews: the review store on disk, and the relay between the other
// editor tool's push messages, the fake community's review endpoints and the
// editor.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "launcher/eden/bridge.h"
#include "launcher/eden/review_relay.h"
#include "launcher/eden/review_store.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/eden/testing/peer.h"
#include "launcher/service/rest.h"
#include "tests/support/fake_service/fake_community.h"
#include "tests/support/temp_dir.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::j;
using test::wait_until;
using tavro::test::FakeCommunity;
using tavro::test::Fault;

// Each test works in a temporary directory of its own, with the config folder not made yet, so a
// first save has to create it too.
struct Store : ::testing::Test {
  tavro::test::TempDir t;
  test::FakeHost host;
  fs::path file;
  Store() {
    host.config = t.path() / "config";
    // Asked for only after config is set, since the store's path lies under it.
    file = host.reviews_path();
  }
};

TEST_F(Store, SavesWholeSortedAndOnlyWhenSomethingChanged) {
  EXPECT_TRUE(load_reviews(host).empty());
  ASSERT_TRUE(save_review(host, "b.Altis", j(R"({"title":"B","mission_id":2})")).ok());
  ASSERT_TRUE(save_review(host, "a.Altis", j(R"({"z":{"y":1,"x":2},"mission_id":1})")).ok());
  // b.Altis was saved first but comes second, since the store is written in the order of its
  // names; the nested "z" is sorted as well.
  EXPECT_EQ(test::read_file(file),
            "{\n  \"a.Altis\": {\n    \"mission_id\": 1,\n    \"z\": {\n      \"x\": 2,\n      \"y\": 1\n    }\n  },\n"
            "  \"b.Altis\": {\n    \"mission_id\": 2,\n    \"title\": \"B\"\n  }\n}");

  // An equal record, even in another order and layout, writes nothing.
  test::write_file(file, R"({"b.Altis":{"title":"B","mission_id":2},"a.Altis":{"mission_id":1,"z":{"x":2,"y":1}}})");
  ASSERT_TRUE(save_review(host, "b.Altis", j(R"({"mission_id":2,"title":"B"})")).ok());
  // A write would have laid the file out with two-space indents, so the unchanged single line
  // shows that none took place.
  EXPECT_EQ(test::read_file(file), R"({"b.Altis":{"title":"B","mission_id":2},"a.Altis":{"mission_id":1,"z":{"x":2,"y":1}}})");
  ASSERT_TRUE(save_review(host, "B.Altis", j(R"({"title":"other case"})")).ok());
  EXPECT_EQ(load_reviews(host).size(), 3u) << "folder names differ by case";

  ASSERT_TRUE(save_review(host, "b.Altis", j(R"({"mission_id":2,"title":"changed"})")).ok());
  EXPECT_EQ(load_reviews(host).at("b.Altis"), j(R"({"mission_id":2,"title":"changed"})"));
  // Removing the last record leaves an empty object in the file; the file itself stays.
  for (const char* folder : {"a.Altis", "b.Altis", "B.Altis"}) ASSERT_TRUE(save_review(host, folder, std::nullopt).ok());
  EXPECT_EQ(test::read_file(file), "{}");
}

TEST_F(Store, RemovingNothingWritesNothing) {
  ASSERT_TRUE(save_review(host, "a.Altis", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(file));
  test::write_file(file, "[1,2]");
  // The unusable text loads as an empty map, so there is nothing to erase and save_review returns
  // before it writes.
  ASSERT_TRUE(save_review(host, "a.Altis", std::nullopt).ok());
  EXPECT_EQ(test::read_file(file), "[1,2]");
}

TEST_F(Store, AnUnusableFileReadsEmptyAndIsReplacedByTheNextRecord) {
  // An array, text that isn't JSON, two values in a row, null and an empty file: each loads as no
  // records, so the next save writes a store with just its own.
  for (const char* text : {"[1,2]", "not json", R"({"a":{}} {"b":{}})", "null", ""}) {
    test::write_file(file, text);
    EXPECT_TRUE(load_reviews(host).empty()) << text;
    ASSERT_TRUE(save_review(host, "c.Altis", j(R"({"title":"C"})")).ok());
    EXPECT_EQ(test::read_file(file), "{\n  \"c.Altis\": {\n    \"title\": \"C\"\n  }\n}") << text;
  }
  // A repeated folder name keeps its last value, here the object and not the 1.
  EXPECT_EQ(parse_review_store(R"({"x":1,"x":{"a":2}})").at("x"), j(R"({"a":2})"));
}

TEST_F(Store, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  // Each thread has one folder and rewrites the whole file five times. If loading were outside the
  // lock, a thread could write back a map without the folders others had just added.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([this, i] {
      // A thread's saves run in order, k from 0 to 4, so 4 is the value left for each folder. A
      // failed ASSERT here ends only this thread's function.
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(save_review(host, "f" + std::to_string(i), j(R"({"k":)" + std::to_string(k) + "}")).ok());
    });
  for (auto& th : threads) th.join();
  auto all = load_reviews(host);
  ASSERT_EQ(all.size(), 16u);
  for (const auto& [folder, record] : all) EXPECT_EQ(record, j(R"({"k":4})")) << folder;
  EXPECT_FALSE(fs::exists(fs::path(file).concat(".tmp")));
}

TEST_F(Store, WriteFailuresSayWhat) {
  // A plain file in the config folder's place makes creating the parent folder fail, which is
  // reported without the "writing" prefix.
  test::write_file(host.config, "a file where the folder should be");
  auto r = save_review(host, "a", j("{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Not a directory (os error 20)");
  fs::remove(host.config);
  // Now a directory stands where the store file should be: the parent exists, so the failure comes
  // from replacing the file and names its path.
  fs::create_directories(file);
  r = save_review(host, "a", j("{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "writing " + file.string() + ": Is a directory (os error 21)");
}

// Connects the relay to a fake service that records requests and a fake editor that records what
// it is sent. Tests that aren't about the threads call handle_review_command directly, so the
// editor's calls are complete when it returns.
struct Relay : ::testing::Test {
  FakeCommunity fake;
  tavro::test::TempDir t;
  test::FakeHost host;
  test::FakeEditor editor;

  Relay() {
    host.config = t.path();
    host.api = *service::api_for_url(fake.base_url(), fake.add_token("tok"));
    editor.script = [](const std::string&, const Json&) { return test::ok(Json()); };
  }
  // ASSERT_TRUE returns from this helper only; the test that called it goes on after a failed
  // save.
  void store(const std::string& folder, const std::string& review) { ASSERT_TRUE(save_review(host, folder, j(review)).ok()); }
  // Handles one push and gives what the editor was sent: command and argument.
  std::pair<std::string, Json> relay(const std::string& push) {
    handle_review_command(host, editor, j(push));
    // The editor's calls add up over the test, so this helper fits one push per test; further
    // pushes use a fresh editor.
    auto calls = editor.calls();
    EXPECT_EQ(calls.size(), 1u) << push;
    if (calls.empty()) return {};
    EXPECT_EQ(calls[0].timeout, 15s);
    return {calls[0].cmd, calls[0].args};
  }
};

TEST_F(Relay, ChecksWithoutAStoredReviewAskNoOne) {
  EXPECT_EQ(relay(R"({"push":"review_checks","data":{"folder":"Op.Altis"}})"),
            std::make_pair(std::string("review_data"), j(R"({"folder":"Op.Altis","linked":false})")));
  EXPECT_EQ(fake.count("/review/*"), 0u);
}

TEST_F(Relay, ChecksOfAStoredReviewComeFromTheService) {
  store("Op.Altis", R"({"mission_id":7,"history_id":"h9","title":"Op"})");
  // The service says false for "linked", but the relay sets it to true over that, because a stored
  // record was found.
  fake.set_body("/review/checks", R"({"checks":[{"ok":true}],"linked":false})");
  EXPECT_EQ(relay(R"({"push":"review_checks","data":{"folder":"Op.Altis"}})"),
            std::make_pair(std::string("review_data"), j(R"({"checks":[{"ok":true}],"linked":true})")));
  auto sent = fake.last("/review/checks");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "POST");
  EXPECT_EQ(sent->body, R"({"folder":"Op.Altis","history_id":"h9","mission_id":7})");
  EXPECT_EQ(sent->header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent->header("Content-Type"), "application/json");
}

TEST_F(Relay, WhatTheEditorGetsForEachAnswerOfTheChecks) {
  store("Op.Altis", R"({"mission_id":7,"title":"Op"})");
  // When the service fails, the editor gets the stored record with "linked" and "error" added.
  // This is the beginning of that answer; each row adds its error text and closes the object.
  const std::string stored_error = R"({"linked":true,"mission_id":7,"title":"Op","error":)";
  // A success whose body is empty or an array becomes an object with just "linked". An error text
  // is passed on even when it is empty, since only its type is checked; a body that isn't JSON
  // gives the fixed refusal.
  const std::vector<std::pair<Fault, Json>> cases = {
      {Fault::reply(200, ""), j(R"({"linked":true})")},
      {Fault::reply(200, "[1]"), j(R"({"linked":true})")},
      {Fault::reply(422, R"({"error":"the mission was deleted"})"), j(stored_error + R"("the mission was deleted"})")},
      {Fault::reply(401, R"({"error":""})"), j(stored_error + R"(""})")},
      {Fault::text(500, "<html>oops</html>"), j(stored_error + R"("Tavro refused it"})")},
  };
  for (const auto& [fault, expected] : cases) {
    fake.fault("/review/checks", fault);
    test::FakeEditor fresh;
    handle_review_command(host, fresh, j(R"({"push":"review_checks","data":{"folder":"Op.Altis"}})"));
    auto calls = fresh.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, expected) << fault.status;
    fake.clear_faults();
  }
  // The record has no history_id, and the request says so with null instead of leaving the member
  // out.
  EXPECT_EQ(fake.last("/review/checks")->body, R"({"folder":"Op.Altis","history_id":null,"mission_id":7})");
}

TEST_F(Relay, WithoutAClientOrAServiceTheEditorHearsWhy) {
  store("Op.Altis", R"({"mission_id":7})");
  // Without a client post_review fails before any request, with a fixed text that reaches the
  // editor for both kinds of push.
  host.api.reset();
  EXPECT_EQ(relay(R"({"push":"review_checks","data":{"folder":"Op.Altis"}})").second,
            j(std::string(R"({"error":")") + kNoReviewClientText + R"(","linked":true,"mission_id":7})"));
  test::FakeEditor fresh;
  handle_review_command(host, fresh, j(R"({"push":"review_report","data":{"folder":"Op.Altis"}})"));
  EXPECT_EQ(fresh.calls().at(0).args, j(std::string(R"({"ok":false,"text":"Not sent: )") + kNoReviewClientText + "\"}"));

  host.api = *service::api_for_url("http://127.0.0.1:1", std::string("tok"));
  test::FakeEditor unreachable;
  handle_review_command(host, unreachable, j(R"({"push":"review_report","data":{"folder":"Op.Altis"}})"));
  std::string text = unreachable.calls().at(0).args.value("text", "");
  // rfind at position 0 tests the beginning only; what follows is the connection error's own text,
  // which the test leaves open.
  EXPECT_EQ(text.rfind("Not sent: couldn't reach Tavro: ", 0), 0u) << text;
}

TEST_F(Relay, ReportsGoToTheReviewWithTheirNotice) {
  EXPECT_EQ(relay(R"({"push":"review_report","data":{"folder":"Op.Altis","report":{"notes":"x"}}})"),
            std::make_pair(std::string("notify"),
                           j(R"({"ok":false,"text":"This scenario wasn't opened with Review in Eden on the website, so there's no review to send it to. Copy the report instead."})")));
  EXPECT_EQ(fake.count("/review/*"), 0u);

  // Only a title that is missing or no text gives way to "the mission". An empty one is kept,
  // which leaves two spaces in the notice.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {R"({"mission_id":7,"history_id":3,"title":"Operation Dawn"})", "Operation Dawn"},
      {R"({"mission_id":7,"title":""})", ""},
      {R"({"mission_id":7,"title":5})", "the mission"},
      {R"({"mission_id":7})", "the mission"},
  };
  for (const auto& [review, title] : titles) {
    store("Op.Altis", review);
    test::FakeEditor fresh;
    handle_review_command(host, fresh, j(R"({"push":"review_report","data":{"folder":"Op.Altis","report":{"notes":"x"}}})"));
    EXPECT_EQ(fresh.calls().at(0).args,
              j(R"({"ok":true,"text":"Sent to the website: your report is on the review page of )" + title +
                R"( as a draft of your notes."})"));
  }
  // The last request belongs to the last row, whose record has no history_id, so the 3 of the
  // first row isn't expected here.
  EXPECT_EQ(fake.last("/review/report")->body,
            R"({"folder":"Op.Altis","history_id":null,"mission_id":7,"report":{"notes":"x"}})");

  fake.fault("/review/report", Fault::reply(409, R"({"error":"the review is closed"})"));
  test::FakeEditor refused;
  // This push has no report; the request is still sent, with "report" null, and the service's own
  // error text follows "Not sent: ".
  handle_review_command(host, refused, j(R"({"push":"review_report","data":{"folder":"Op.Altis"}})"));
  EXPECT_EQ(refused.calls().at(0).args, j(R"({"ok":false,"text":"Not sent: the review is closed"})"));
  EXPECT_EQ(fake.last("/review/report")->body, R"({"folder":"Op.Altis","history_id":null,"mission_id":7,"report":null})");
}

TEST_F(Relay, OtherMessagesDoNothing) {
  // A record under the empty name gives the checks below their force: a push handled by mistake
  // would find it and call the service.
  store("", R"({"mission_id":1})");
  for (const char* push : {R"({"push":"review_other","data":{"folder":""}})", R"({"push":5})", R"({"data":{}})",
                           R"({"push":"REVIEW_CHECKS","data":{"folder":""}})"})
    handle_review_command(host, editor, j(push));
  EXPECT_TRUE(editor.calls().empty());
  EXPECT_EQ(fake.count("/*"), 0u);
  // Without a usable folder the folder is the empty text.
  handle_review_command(host, editor, j(R"({"push":"review_checks","data":{"folder":3}})"));
  EXPECT_EQ(fake.last("/review/checks")->body, R"({"folder":"","history_id":null,"mission_id":1})");
}

TEST_F(Relay, PushesAreDispatchedEachOnItsOwnThread) {
  // The editor holds A's answer until B's and C's have come: only threads
  // of their own get there.
  auto others = std::make_shared<std::atomic<int>>(0);
  // Shared, because the relay's threads are detached and hold on to the editor and the counter
  // beyond this test's body.
  auto bridge = std::make_shared<test::FakeEditor>();
  bridge->script = [others](const std::string&, const Json& args) {
    // No review is stored here, so each answer carries its folder, which is how the script tells A
    // from the others.
    if (args.value("folder", "") == "A")
      test::wait_until([&] { return others->load() == 2; });
    else
      ++*others;
    return test::ok(Json());
  };
  fake.fault("/eden/poll", Fault::reply(500));  // the poll loop started with the relay ends at its first pause
  start_eden_workers(std::make_shared<test::FakeHost>(host), bridge, EdenTimings{},
                     [](std::chrono::milliseconds) { return false; });
  for (const char* folder : {"A", "B", "C"})
    bridge->push(j(std::string(R"({"push":"review_checks","data":{"folder":")") + folder + "\"}}"));
  auto calls = bridge->wait_for_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> folders;
  for (const auto& c : calls) folders.insert(c.args.value("folder", ""));
  EXPECT_EQ(folders, (std::set<std::string>{"A", "B", "C"}));
  // The failed poll leads to a pause that returns false, which ends the loop, so no second poll
  // comes.
  EXPECT_TRUE(wait_until([&] { return fake.count("/eden/poll") == 1; }));
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string push_line(const char* kind, const std::string& folder) {
  // The folder goes into the JSON unescaped, so names must need no escaping; the line feed ends
  // the bridge's line.
  return std::string(R"({"push":")") + kind + R"(","data":{"folder":")" + folder + "\"}}\n";
}

TEST_F(Relay, AFloodOfPushesCostsAFewThreadsAndTheLatestPushPerScenarioIsHandled) {
  // A client of the bridge that holds the token floods it with checks
  // pushes while the editor (this peer) answers nothing: each push would
  // hold a thread until the editor answers.
  auto opened = Bridge::open();
  ASSERT_TRUE(opened.ok());
  auto bridge = *opened;
  // Stops the bridge when the test ends, also when a failed ASSERT leaves it early.
  struct Stop {
    std::shared_ptr<Bridge> bridge;
    ~Stop() { bridge->stop(); }
  } stop{bridge};
  const std::vector<std::string> scenarios = {"S0.Altis", "S1.Altis", "S2.Altis", "S3.Altis", "S4.Altis"};
  for (const auto& folder : scenarios) store(folder, R"({"mission_id":1})");
  test::Peer peer(bridge->port());
  peer.send(R"({"token":")" + bridge->token() + R"(","version":"0.1.0"})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state().has_value(); }));
  fake.fault("/eden/poll", Fault::reply(500));  // the poll loop started with the relay ends at its first pause
  EdenTimings timings;
  // Long enough that no unanswered request times out during the flood, which would free its thread
  // and hide what is tested.
  timings.review_timeout = 1h;
  const std::size_t threads_before = thread_count();
  start_eden_workers(std::make_shared<test::FakeHost>(host), bridge, timings,
                     [](std::chrono::milliseconds) { return false; });

  std::string flood;
  // These 3000 folders have no stored review, so they lead to no service request. The 15 pushes
  // after them are three rounds of five scenarios, where a later round replaces a push still
  // waiting.
  for (int i = 0; i < 3000; ++i) flood += push_line("review_checks", "flood-" + std::to_string(i));
  for (int round = 0; round < 3; ++round)
    for (const auto& folder : scenarios) flood += push_line("review_checks", folder);
  // The bridge reads a connection's lines in order: once it has taken this
  // hello, it has handed every push to the relay.
  flood += R"({"hello":{"mission":"flooded"}})" "\n";
  peer.send(flood);
  ASSERT_TRUE(wait_until([&] {
    auto state = bridge->bridge_state();
    return state && state->value("mission", "") == "flooded";
  }));
  const std::size_t threads_flooded = thread_count();
  // The 3015 pushes may add at most the 4 relay threads and 4 more, so a thread for each push
  // would fail by far.
  EXPECT_LE(threads_flooded, threads_before + kReviewThreads + 4) << "threads before the flood: " << threads_before;

  // The editor answers now. The checks of a stored review reach it without
  // a folder; the last of them comes once the relay is through the flood.
  std::size_t answered_scenarios = 0;
  while (answered_scenarios < scenarios.size()) {
    auto line = peer.read_line();
    ASSERT_TRUE(line) << "scenarios answered: " << answered_scenarios;
    Json request = j(*line);
    ASSERT_EQ(request.value("cmd", ""), "review_data") << *line;
    if (!request["args"].contains("folder")) ++answered_scenarios;
    // Repeating the request's id marks this as its answer, which lets the waiting relay thread
    // take the next push.
    peer.send(R"({"id":")" + request.value("id", "") + R"(","response":{"ok":true}})" "\n");
  }
  // A multiset keeps repeats, so a scenario checked twice fails the test just as one left out
  // does.
  std::multiset<std::string> checked;
  for (const auto& r : fake.requests("/review/checks")) checked.insert(j(r.body).value("folder", ""));
  EXPECT_EQ(checked, std::multiset<std::string>(scenarios.begin(), scenarios.end()))
      << "the latest push of each scenario is handled, and a push that waits takes an earlier one's place";
  EXPECT_LE(thread_count(), threads_before + kReviewThreads + 4);
}

// The editor has a scenario open. Every thread of the relay is held by a
// push whose answer the editor keeps waiting, then the open scenario's
// checks and report come, then a flood of pushes for other folders: the
// flood pushes out older pushes for other folders, never the open
// scenario's, which reach the editor once the held ones end.
TEST_F(Relay, AFloodForOtherFoldersNeverCrowdsOutTheOpenScenario) {
  auto bridge = std::make_shared<test::FakeEditor>();
  // The relay joins these into the folder "Open.Altis", the name that the pushes below use.
  bridge->set_state(j(R"({"mission":"Open","world":"Altis","path":"C:\\m\\Open.Altis\\"})"));
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  // Releases the held threads on every way out of the test; without it a failed ASSERT would leave
  // them waiting for up to an hour.
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> flag;
    ~LetGo() { *flag = true; }
  } let_go_at_the_end{let_go};
  bridge->script = [let_go](const std::string&, const Json& args) {
    if (args.value("folder", "").starts_with("held-")) wait_until([&] { return let_go->load(); }, 1h);
    return test::ok(Json());
  };
  fake.fault("/eden/poll", Fault::reply(500));  // the poll loop started with the relay ends at its first pause
  start_eden_workers(std::make_shared<test::FakeHost>(host), bridge, EdenTimings{},
                     [](std::chrono::milliseconds) { return false; });
  std::multiset<std::string> expected;
  for (std::size_t i = 0; i < kReviewThreads; ++i) {
    expected.insert("review_data held-" + std::to_string(i));
    bridge->push(j(push_line("review_checks", "held-" + std::to_string(i))));
    // Waiting until each push reaches the editor puts it on a thread before the next is sent, so
    // none of the held ones is still in the queue when the flood starts.
    ASSERT_EQ(bridge->wait_for_calls(i + 1).size(), i + 1) << "a thread takes each held push";
  }
  // The kinds differ, so the two pushes for one folder take two places and neither replaces the
  // other.
  bridge->push(j(push_line("review_checks", "Open.Altis")));
  bridge->push(j(push_line("review_report", "Open.Altis")));
  expected.insert("review_data Open.Altis");
  expected.insert("notify ");  // the report's notice names no folder
  constexpr int kFlood = 100;
  // Of the 16 places the open scenario holds two, which leaves 14 for the flood: its last ones,
  // flood-86 to flood-99.
  for (int i = 0; i < kFlood; ++i) bridge->push(j(push_line("review_checks", "flood-" + std::to_string(i))));
  // The queue keeps the open scenario's two and the latest of the flood.
  for (int i = kFlood - static_cast<int>(kReviewsWaiting) + 2; i < kFlood; ++i)
    expected.insert("review_data flood-" + std::to_string(i));
  *let_go = true;

  // The calls come from several threads in no fixed order, so they are compared as a multiset: 4
  // held, 2 open and 14 flood ones make 20.
  std::multiset<std::string> got;
  for (const auto& call : bridge->wait_for_calls(expected.size()))
    got.insert(call.cmd + " " + call.args.value("folder", ""));
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace tavro::eden
