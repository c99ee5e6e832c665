/*
 * Turns text from the page into dispatcher calls, runs the shell's own commands, and builds the
 * JSON and script text that go back. A command passes the permission gate first, then has its
 * arguments read into a typed record, and only then touches the listeners or the dialog. Its
 * result leaves through `answer` as JSON text, the form the reply envelope parses and nests.
 * Listeners live in an `EventListeners` passed in by the caller, whose handler numbers address the
 * event scripts.
 */
#include "launcher/shell/ipc.h"

#include <algorithm>

namespace tavro::shell {

namespace {

using nlohmann::json;

template <class J>
std::string dump(const J& j) {
  // Bytes that aren't valid UTF-8 become U+FFFD; the library's default handler would throw on them
  // instead.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

struct ListenArgs {
  std::string event;
  std::int64_t handler = 0;
};
constexpr auto json_fields(const ListenArgs*) {
  using namespace tavro::json;
  return fields(required("event", &ListenArgs::event), required("handler", &ListenArgs::handler));
}

struct UnlistenArgs {
  std::string event;
  std::uint32_t event_id = 0;
};
constexpr auto json_fields(const UnlistenArgs*) {
  using namespace tavro::json;
  return fields(required("event", &UnlistenArgs::event), required("eventId", &UnlistenArgs::event_id));
}

struct DialogArgs {
  DialogOptions options;
};
constexpr auto json_fields(const DialogArgs*) {
  using namespace tavro::json;
  return fields(required("options", &DialogArgs::options));
}

template <class T>
Result<T, std::string> read_args(const core::Call& call) {
  // A call without a payload is read as an empty object, so a missing required field is reported
  // like any other bad argument.
  auto read = tavro::json::from_text<T>(call.payload.value_or("{}"));
  if (!read) return "invalid args for command `" + call.name + "`: " + read.error().to_string();
  return std::move(*read);
}

}  // namespace

std::string json_text(std::string_view text) { return dump(json(std::string(text))); }

Result<core::Call, std::string> read_page_message(std::string_view text) {
  auto parsed = tavro::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::string("the page sent a message that is not {cmd, args}");
  const tavro::json::Value* cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string()) return std::string("the page sent a message without a command name");
  const tavro::json::Value* args = parsed->find("args");
  // The call is built before the arguments are checked so that their refusal can name the command;
  // absent or null `args` leave the payload at "{}".
  core::Call call{cmd->as_string(), std::string("{}")};
  if (args && !args->is_null()) {
    if (!args->is_object()) return "the arguments of `" + call.name + "` are not an object";
    call.payload = dump(tavro::json::free_form(*args));
  }
  return call;
}

std::string reply_envelope(bool ok, std::string_view text) {
  // Parsing with exceptions off gives a discarded value on bad text. Nesting the parsed value
  // keeps {"a":1} an object in the envelope and not a quoted string.
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded()) {
    // `ok` must change before the envelope is filled, since it also picks between the "value" and
    // "error" keys.
    ok = false;
    body = "the launcher built a reply that is not JSON";
  }
  json envelope = json::object();
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = std::move(body);
  return dump(envelope);
}

std::uint32_t EventListeners::listen(std::string event, std::int64_t handler) {
  // Ids start at 1 and `clear()` doesn't reset the counter, so a stale id from an earlier document
  // can't match a newer listener until the 32-bit counter wraps.
  std::uint32_t id = next_id_++;
  listeners_.push_back({id, std::move(event), handler});
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint32_t id) {
  // Both id and event name must match; an unknown pair removes nothing and isn't an error.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

std::vector<std::int64_t> EventListeners::handlers(std::string_view event) const {
  std::vector<std::int64_t> out;
  for (const auto& l : listeners_)
    if (l.event == event) out.push_back(l.handler);
  return out;
}

Result<std::string> event_script(std::string_view event, std::int64_t handler, std::string_view payload_json) {
  json payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return Error("the payload of \"" + std::string(event) + "\" is not JSON");
  json message = json::object();
  message["event"] = std::string(event);
  message["handler"] = handler;
  message["payload"] = std::move(payload);
  // ASCII only: nothing in the text can end the script's string or line.
  return "window.__tavro_event(" + message.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
}

void run_shell_command(const core::Call& call, const Caller& caller, EventListeners& listeners,
                       Dialogs& dialogs, const core::Answer& answer) {
  auto allowed = allow_shell_command(call.name, caller);
  if (!allowed) {
    answer(false, json_text(allowed.error()));
    return;
  }
  switch (*allowed) {
    case ShellCommand::event_listen: {
      auto args = read_args<ListenArgs>(call);
      // Each refusal returns at once, because `answer` must be called exactly once on every path.
      if (!args) return answer(false, json_text(args.error()));
      // The id's decimal digits are already valid JSON, and the page sends that number back as
      // `eventId` to unlisten.
      answer(true, std::to_string(listeners.listen(args->event, args->handler)));
      return;
    }
    case ShellCommand::event_unlisten: {
      auto args = read_args<UnlistenArgs>(call);
      if (!args) return answer(false, json_text(args.error()));
      listeners.unlisten(args->event, args->event_id);
      answer(true, "null");
      return;
    }
    case ShellCommand::dialog_open: {
      auto args = read_args<DialogArgs>(call);
      if (!args) return answer(false, json_text(args.error()));
      if (args->options.multiple) return answer(false, json_text("the file picker chooses one path at a time"));
      // `answer` is captured by copy because the dialog may call back after this function has
      // returned. A cancelled dialog is a success with null, not an error.
      dialogs.open(args->options, [answer](std::optional<std::string> chosen) {
        answer(true, chosen ? json_text(*chosen) : std::string("null"));
      });
      return;
    }
  }
}

}  // namespace tavro::shell
