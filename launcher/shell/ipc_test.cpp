/*
 * Checks the transport functions directly, then the shell commands through a fixture that pairs a
 * real `EventListeners` with a fake dialog. The fake records what was asked and keeps the
 * callbacks, so a test decides when and how the player answers. Results are collected in
 * `Answered`, whose counter shows whether a command has answered yet and that it didn't answer
 * twice. JSON is mostly compared after parsing, so key order and spacing don't matter.
 */
#include "launcher/shell/ipc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

namespace tavro::shell {
namespace {

using nlohmann::json;

TEST(Ipc, PageMessagesBecomeCalls) {
  auto call = read_page_message(R"({"cmd":"set_paths","args":{"modsDir":"/m","armaExe":null}})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->name, "set_paths");
  // The expected keys stand in another order than the sent ones; the null inside `args` must
  // survive as a value.
  EXPECT_EQ(json::parse(*call->payload), json::parse(R"({"armaExe":null,"modsDir":"/m"})"));
  auto bare = read_page_message(R"({"cmd":"app_state"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->payload, "{}");
  // In turn: no JSON at all, an array, a bare string, no command, a command that isn't a string,
  // then arguments that are an array and a string.
  for (const char* bad : {"", "[]", "\"app_state\"", R"({"args":{}})", R"({"cmd":7})",
                          R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"a"})"})
    EXPECT_FALSE(read_page_message(bad).ok()) << bad;
}

TEST(Ipc, RepliesTravelInTheirEnvelope) {
  EXPECT_EQ(json::parse(reply_envelope(true, R"({"a":[1,2]})")), json::parse(R"({"ok":true,"value":{"a":[1,2]}})"));
  EXPECT_EQ(json::parse(reply_envelope(true, "null")), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(json::parse(reply_envelope(false, R"({"kind":"setup","message":"m"})")),
            json::parse(R"({"ok":false,"error":{"kind":"setup","message":"m"}})"));
  // A plain text has to go through `json_text` first, as the envelope accepts only JSON.
  EXPECT_EQ(json::parse(reply_envelope(false, json_text("Command x not found"))),
            json::parse(R"({"ok":false,"error":"Command x not found"})"));
  // A broken reply never reaches the page as success.
  EXPECT_EQ(json::parse(reply_envelope(true, "{oops"))["ok"], false);
}

TEST(Ipc, EventScriptIsBuiltAsJson) {
  // A payload whose text would end a string or the script if spliced in.
  auto script = event_script("join-link", 4, R"({"server":"</script>\"); alert(1); (\"","x":"\u2028"})");
  ASSERT_TRUE(script.ok());
  const std::string head = "window.__tavro_event(";
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  ASSERT_EQ(script->rfind(head, 0), 0u);
  ASSERT_EQ(script->substr(script->size() - 2), ");");
  // Cuts off the head and the two closing characters ");", leaving just the argument, which must
  // parse as JSON by itself.
  json arg = json::parse(script->substr(head.size(), script->size() - head.size() - 2));
  EXPECT_EQ(arg["event"], "join-link");
  EXPECT_EQ(arg["handler"], 4);
  EXPECT_EQ(arg["payload"]["server"], "</script>\"); alert(1); (\"");
  EXPECT_EQ(script->find('\n'), std::string::npos);
  // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative and
  // let them pass. The payload's U+2028 has to arrive as an escape.
  for (unsigned char c : *script) EXPECT_LT(c, 0x80);
  EXPECT_FALSE(event_script("x", 1, "not json").ok());
}

TEST(Ipc, ListenersByEvent) {
  EventListeners l;
  auto a = l.listen("sync-progress", 1);
  auto b = l.listen("sync-progress", 2);
  auto c = l.listen("join-link", 3);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(l.handlers("sync-progress"), (std::vector<std::int64_t>{1, 2}));
  l.unlisten("join-link", a);  // another event's id: nothing happens
  EXPECT_EQ(l.handlers("sync-progress").size(), 2u);
  l.unlisten("sync-progress", a);
  EXPECT_EQ(l.handlers("sync-progress"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(l.handlers("join-link"), (std::vector<std::int64_t>{3}));
  l.clear();
  EXPECT_TRUE(l.handlers("join-link").empty());
  // `c` got id 3, so the listener added after the clear must get a higher one.
  EXPECT_GT(l.listen("join-link", 3), c) << "ids are never reused";
}

// Stands in for the native dialog: `open` returns without answering, and a test calls the entry in
// `pending` to play the player's choice. Both containers fill in call order, so the same index
// belongs to the same request.
class QueuedDialogs : public Dialogs {
 public:
  void open(const DialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
    asked.push_back(o);
    pending.push_back(std::move(done));
  }
  std::vector<DialogOptions> asked;
  std::deque<std::function<void(std::optional<std::string>)>> pending;
};

struct Answered {
  bool ok = false;
  std::string json;
  // Stays 0 until the first answer, which tells "not answered yet" apart from a refusal, where
  // `ok` is false as well.
  int times = 0;
};

struct ShellCommands : ::testing::Test {
  EventListeners listeners;
  QueuedDialogs dialogs;
  // Returns a copy of what was answered by the time the command returned, so it suits commands
  // that answer at once; a later answer wouldn't show in the copy.
  Answered run(const std::string& name, const std::string& args, Caller caller = {"main", true}) {
    Answered a;
    run_shell_command(core::Call{name, args}, caller, listeners, dialogs, [&a](bool ok, std::string j) {
      a.ok = ok;
      a.json = std::move(j);
      ++a.times;
    });
    return a;
  }
};

TEST_F(ShellCommands, ListenAndUnlisten) {
  auto listened = run("plugin:event|listen", R"({"event":"join-link","handler":9})");
  ASSERT_TRUE(listened.ok);
  EXPECT_EQ(listeners.handlers("join-link"), (std::vector<std::int64_t>{9}));
  // The answer of listen is spliced in as a bare number: the fixture's first id is 1, which gives
  // "eventId":1.
  auto stopped = run("plugin:event|unlisten", R"({"event":"join-link","eventId":)" + listened.json + "}");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.json, "null");
  EXPECT_TRUE(listeners.handlers("join-link").empty());
}

TEST_F(ShellCommands, BadArgumentsAreRefusedAsText) {
  // In turn: a missing handler, a handler sent as a string, a negative id for an unsigned field,
  // missing options, and a filter without its required extensions.
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"plugin:event|listen", R"({"event":"x"})"},
           {"plugin:event|listen", R"({"event":"x","handler":"1"})"},
           {"plugin:event|unlisten", R"({"event":"x","eventId":-1})"},
           {"plugin:dialog|open", R"({})"},
           {"plugin:dialog|open", R"({"options":{"filters":[{"name":"A"}]}})"}}) {
    auto a = run(name, args);
    EXPECT_FALSE(a.ok) << name << args;
    EXPECT_EQ(a.times, 1);
    // The refusal must be a JSON string, not raw text, or the envelope would replace it with its
    // own error.
    EXPECT_TRUE(json::parse(a.json).is_string()) << a.json;
  }
  // A refusal must also leave no trace: nothing registered and no dialog opened.
  EXPECT_TRUE(listeners.handlers("x").empty());
  EXPECT_TRUE(dialogs.asked.empty());
}

TEST_F(ShellCommands, RefusedCommandsNeverRun) {
  // The arguments would suit the open command, so the refusal comes from the command's name.
  auto a = run("plugin:dialog|save", R"({"options":{}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.times, 1);
  // This command and its arguments are fine for the default caller; only the caller's second field
  // differs, and that alone must refuse it.
  auto outside = run("plugin:event|listen", R"({"event":"join-link","handler":1})", Caller{"main", false});
  EXPECT_FALSE(outside.ok);
  EXPECT_TRUE(listeners.handlers("join-link").empty());
  EXPECT_TRUE(dialogs.asked.empty());
}

TEST_F(ShellCommands, TheDialogAnswersWhenThePlayerHasChosen) {
  auto a = run("plugin:dialog|open",
               R"({"options":{"directory":false,"title":"Find arma3_x64.exe","defaultPath":"/games",)"
               R"("filters":[{"name":"Arma 3","extensions":["exe"]}]}})");
  // The callback is still waiting in `pending`, so the counter has to be 0 here.
  EXPECT_EQ(a.times, 0) << "no answer before the player chose";
  ASSERT_EQ(dialogs.asked.size(), 1u);
  const DialogOptions& o = dialogs.asked[0];
  EXPECT_FALSE(o.directory);
  EXPECT_EQ(o.title, "Find arma3_x64.exe");
  EXPECT_EQ(o.default_path, "/games");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].extensions, std::vector<std::string>{"exe"});
}

TEST_F(ShellCommands, ChosenPathOrNullForCancel) {
  // These outlive both calls, as the callbacks write into them by reference only when the test
  // fires `pending` further down.
  Answered chosen, cancelled;
  auto record = [](Answered& into) {
    return [&into](bool ok, std::string j) {
      into.ok = ok;
      into.json = std::move(j);
      ++into.times;
    };
  };
  run_shell_command({"plugin:dialog|open", R"({"options":{"directory":true}})"}, {"main", true}, listeners, dialogs,
                    record(chosen));
  run_shell_command({"plugin:dialog|open", R"({"options":{}})"}, {"main", true}, listeners, dialogs,
                    record(cancelled));
  EXPECT_TRUE(dialogs.asked[0].directory);
  // The quotes in the path check that it is escaped as a JSON string and not just wrapped in
  // quotes.
  dialogs.pending[0]("/mods/with \"quote\"");
  dialogs.pending[1](std::nullopt);
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(json::parse(chosen.json), "/mods/with \"quote\"");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
}

TEST_F(ShellCommands, SeveralSelectionsAreNotOffered) {
  // The refusal has to come before the dialog opens, so nothing may have been asked.
  auto a = run("plugin:dialog|open", R"({"options":{"multiple":true}})");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(dialogs.asked.empty());
}

}  // namespace
}  // namespace tavro::shell
