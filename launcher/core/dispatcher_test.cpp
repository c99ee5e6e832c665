/*
 * Checks the command table and the path of a call from its name to its answer: lookup, argument
 * refusal, the body, and the reply or rejection text. Most tests build a fresh table, register
 * small bodies that count or record, and compare the exact JSON that comes back. Three executors
 * cover the run modes: one whose answer is there when the call returns, one that keeps jobs until
 * the test runs them, and one that can't start any. Log lines are captured where the kind of
 * failure decides what gets logged.
 */
#include "launcher/core/dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "launcher/core/app_state.h"
#include "launcher/core/log.h"
#include "launcher/core/test_state.h"

namespace tavro::core {
namespace {

using test::call;

TEST(Dispatcher, TableHasTheCommandsWithTheirRunMode) {
  CommandTable table;
  std::set<std::string_view> names, sync;
  for (const auto& row : table.rows()) {
    // The second member of insert's result is false for a name already present, so a duplicate row
    // is reported by name rather than only through a wrong total.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (row.sync) sync.insert(row.name);
  }
  EXPECT_EQ(names.size(), 50u);
  const std::set<std::string_view> expected_sync = {
      "app_state", "cancel_sign_in", "cancel_speed_test", "cancel_sync", "finish_setup", "log_folder",
      "log_ui_error", "pause_sync", "radio_transcripts", "set_eden_bridge",
      "set_eden_reviews", "set_launch_options", "set_launch_prefs", "set_mod_prefs", "set_paths",
      "set_prefetch_missions", "set_proton_dir", "set_teamspeak_exe", "start_sync", "take_join_link"};
  // Comparing whole sets catches a change in both directions: a command that becomes synchronous
  // and one that stops being so.
  EXPECT_EQ(sync, expected_sync);
}

TEST(Dispatcher, UnknownNamesAreNotFound) {
  CommandTable table;
  test::TestState t;
  // Lookup is exact, so a different case, a trailing space and the empty name all miss.
  for (const char* name : {"App_state", "app_state ", "nope", ""}) {
    auto [ok, json] = call(table, *t.state, name);
    EXPECT_FALSE(ok);
    EXPECT_EQ(json, "\"Command " + std::string(name) + " not found\"");
  }
}

TEST(Dispatcher, RefusesArgumentsBeforeTheBodyRuns) {
  CommandTable table;
  int runs = 0;
  // Counts its runs, so the zero at the end proves that each refusal came from decoding and not
  // from a body.
  Body count = [&](AppState&, const Args&) -> UiResult<json::Out> {
    ++runs;
    return json::Out(nullptr);
  };
  for (auto name : {"play", "set_mod_prefs", "resolve_join_link", "set_launch_options"}) table.set_body(name, count);
  test::TestState t;
  test::LogCapture capture;
  struct Case { const char* name; const char* args; const char* answer; };
  // A null answer means only the start of the refusal is checked. The column given is that of the
  // value's last character: in {"serverId":"12" the closing quote is character 16. 12.0 is refused
  // although it is whole, because the token is a floating point one, and 9223372036854775808 is
  // one above the signed 64-bit maximum.
  const Case cases[] = {
      {"play", R"({"serverId":"12","force":false})",
       R"("invalid args `serverId` for command `play`: invalid type: string \"12\", expected i64 at line 1 column 16")"},
      {"play", R"({"serverId":1.5,"force":false})",
       R"("invalid args `serverId` for command `play`: invalid type: floating point `1.5`, expected i64 at line 1 column 15")"},
      {"play", R"({"serverId":12.0,"force":false})", nullptr},
      {"play", R"({"serverId":9223372036854775808,"force":false})", nullptr},
      {"play", R"({"serverId":null,"force":false})", nullptr},
      {"play", R"({"serverId":12})",
       R"("invalid args `force` for command `play`: command play missing required key force")"},
      {"set_mod_prefs", R"({"linked":[],"removeUnknown":false,"streams":256})", nullptr},
      {"set_mod_prefs", R"({"linked":[],"removeUnknown":false,"streams":-1})", nullptr},
      {"set_mod_prefs", R"({"linked":[1],"removeUnknown":false})", nullptr},
      {"resolve_join_link", R"({"link":{"server":1}})", nullptr},
      {"resolve_join_link", R"({"link":null})", nullptr},
      {"set_launch_options", R"({"options":{"window":null}})", nullptr},
  };
  for (const auto& c : cases) {
    auto [ok, answer] = call(table, *t.state, c.name, c.args);
    EXPECT_FALSE(ok) << c.args;
    std::string prefix = std::string("\"invalid args `");
    // Searching backwards from position 0 can match only at the start, so the check below means
    // "begins with".
    EXPECT_EQ(answer.rfind(prefix, 0), 0u) << answer;
    if (c.answer) {
      EXPECT_EQ(answer, c.answer);
    }
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(capture.lines().empty()) << "refusals are not logged";
}

TEST(Dispatcher, OptionalArgumentsAndExtraMembers) {
  CommandTable table;
  std::vector<std::string> seen;
  table.set_body("set_mod_prefs", [&](AppState&, const Args& a) -> UiResult<json::Out> {
    auto s = a.opt<std::uint8_t>("streams");
    // to_string takes the 8-bit value as an integer, so 255 is recorded as "255" and not as a
    // character.
    seen.push_back(s ? std::to_string(*s) : "none");
    return json::Out(nullptr);
  });
  table.set_body("app_state", [&](AppState&, const Args&) -> UiResult<json::Out> { return json::Out(1); });
  test::TestState t;
  // Null counts as not given for an optional argument, and the extra member x passes because
  // decoding looks up only the keys of the row. The next call uses 255, the top of the allowed
  // range.
  EXPECT_TRUE(call(table, *t.state, "set_mod_prefs", R"({"linked":[],"removeUnknown":true,"streams":null,"x":1})").first);
  EXPECT_TRUE(call(table, *t.state, "set_mod_prefs", R"({"linked":[],"removeUnknown":true,"streams":255})").first);
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "255"}));
  EXPECT_EQ(call(table, *t.state, "app_state", "[1,2]"), (std::pair<bool, std::string>{true, "1"}))
      << "a command without arguments never looks at its payload";
}

TEST(Dispatcher, BytesPayloadIsRefused) {
  CommandTable table;
  test::TestState t;
  test::InlineExecutor exec;
  std::string answer;
  // open_url is asynchronous and the answer is read right after this call, so the test relies on
  // the executor having run the job by then. No body is registered, yet the refusal wins because
  // decoding comes first.
  invoke_handler(table, *t.state, exec, Call{"open_url", std::nullopt}, [&](bool, std::string j) { answer = j; });
  EXPECT_EQ(answer,
            R"("invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC call used a bytes payload")");
}

TEST(Dispatcher, UnbuiltBodiesSaySoWithoutAnErrorReport) {
  CommandTable table;
  test::TestState t;
  std::vector<std::string> reported;
  // The sink holds a reference to the local list, so it is removed again before the list goes out
  // of scope.
  set_error_report_sink([&](const std::string& m) { reported.push_back(m); });
  test::LogCapture capture;
  auto [ok, json] = call(table, *t.state, "detect_arma");
  set_error_report_sink(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, R"({"kind":"error","message":"this part of the launcher isn't built yet"})");
  // The line is INFO, not ERROR, which sets a part that isn't built apart from a command that
  // failed.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO  this part of the launcher isn't built yet"});
  EXPECT_TRUE(reported.empty()) << "a missing part never goes to the staff as an error";
}

// Keeps jobs without running them, so a test can look at the answers between dispatch and
// execution.
struct QueueExecutor : Executor {
  std::vector<std::function<void()>> jobs;
  void run_blocking(std::function<void()> job) override { jobs.push_back(std::move(job)); }
};

TEST(Dispatcher, SyncAnswersAtOnceAsyncFromItsJob) {
  CommandTable table;
  table.set_body("app_state", [](AppState&, const Args&) -> UiResult<json::Out> { return json::Out("s"); });
  table.set_body("servers", [](AppState&, const Args&) -> UiResult<json::Out> {
    // Returning an error is an ordinary failure: the call is rejected with it and nothing is
    // logged. The body of "me" throws instead, and that is treated as a crash.
    return UiError{"error", "nope"};
  });
  table.set_body("me", [](AppState&, const Args&) -> UiResult<json::Out> { throw std::runtime_error("broke"); });
  test::TestState t;
  QueueExecutor exec;
  std::vector<std::string> answers;
  auto answer = [&](bool ok, std::string j) { answers.push_back((ok ? "ok " : "err ") + j); };
  EXPECT_TRUE(invoke_handler(table, *t.state, exec, Call{"app_state", "{}"}, answer));
  EXPECT_EQ(answers, std::vector<std::string>{"ok \"s\""});
  EXPECT_TRUE(invoke_handler(table, *t.state, exec, Call{"servers", "{}"}, answer));
  EXPECT_TRUE(invoke_handler(table, *t.state, exec, Call{"me", "{}"}, answer));
  // One answer so far, from the synchronous command; the two queued calls have returned true
  // without one.
  EXPECT_EQ(answers.size(), 1u) << "async calls answer from their jobs";
  // Capture starts just before the jobs run, so the lines compared below come from them alone.
  test::LogCapture capture;
  for (auto& j : exec.jobs) j();
  // An ASSERT ends the test here if an answer is missing, before the indexing below could go past
  // the end.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1], R"(err {"kind":"error","message":"nope"})");
  EXPECT_EQ(answers[2], R"(err {"kind":"error","message":"the command `me` failed: broke"})");
  // A crashed job is a crash like any other: its line and the "crashed"
  // marker, which the page and the log upload look for, then the failure.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR the launcher crashed: the command `me` failed: broke",
                                                       "ERROR the command `me` failed: broke"}));
  // The marker sits beside the log file and holds the description alone, without the "ERROR"
  // prefix.
  EXPECT_EQ(tavro::test::read_file(test::test_log_file().parent_path() / "crashed"),
            "the command `me` failed: broke");
}

// The system's limit on threads reached: the job can't start.
struct ExhaustedExecutor : Executor {
  // Throws without running or keeping the job, as starting a thread does when the system refuses
  // one. The wording expected below is the C library's text for EAGAIN.
  void run_blocking(std::function<void()>) override {
    throw std::system_error(EAGAIN, std::generic_category());
  }
};

TEST(Dispatcher, AJobThatCantStartIsAnsweredWithWhy) {
  CommandTable table;
  bool ran = false;
  table.set_body("servers", [&](AppState&, const Args&) -> UiResult<json::Out> {
    ran = true;
    return json::Out(nullptr);
  });
  test::TestState t;
  ExhaustedExecutor exec;
  std::vector<std::string> answers;
  test::LogCapture capture;
  // The call still returns true, because the name is a command. The list of answers has to hold
  // exactly one entry, so neither silence nor a second answer would pass.
  EXPECT_TRUE(invoke_handler(table, *t.state, exec, Call{"servers", "{}"},
                             [&](bool ok, std::string j) { answers.push_back((ok ? "ok " : "err ") + j); }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(answers, std::vector<std::string>{
                         R"(err {"kind":"error","message":"couldn't start the command `servers`: Resource temporarily unavailable"})"});
  // No "crashed" line appears here, unlike for a body that throws.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR couldn't start the command `servers`: Resource temporarily unavailable"});
}

TEST(Dispatcher, UnwritableReplyIsRejectedWithTheInvalidPathText) {
  CommandTable table;
  // The byte FF can't occur in valid UTF-8. The body itself succeeds; writing its reply as JSON
  // fails, and the rejection is a plain JSON string rather than an error object.
  table.set_body("log_folder", [](AppState&, const Args&) -> UiResult<json::Out> { return json::Out("\xFF"); });
  test::TestState t;
  auto [ok, json] = call(table, *t.state, "log_folder");
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, "\"JSON error: path contains invalid UTF-8 characters\"");
}

}  // namespace
}  // namespace tavro::core
