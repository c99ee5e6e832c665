/*
 * Turns a named call from the page into one run of a registered body and one JSON answer. A call
 * is looked up in the table, its payload is decoded and checked against the row's argument list,
 * the body runs, and the result or refusal is written as JSON text. Synchronous rows do this on
 * the caller's thread; the others do it in a job handed to the executor. Those jobs hold a pointer
 * to the row and a reference to the state, so the table and the state must outlive them.
 */
#include "launcher/core/dispatcher.h"

#include <exception>

#include "launcher/core/app_state.h"
#include "launcher/core/log.h"
#include "launcher/core/settings.h"
#include "launcher/game/join_link.h"

namespace tavro::core {

// Null covers an absent payload, one that isn't an object and a missing key alike. Args::get then
// returns a value-initialised T and Args::opt returns nothing.
const json::Value* Args::find(std::string_view key) const {
  if (!payload_ || !payload_->is_object()) return nullptr;
  return payload_->find(key);
}

namespace {

using A = ArgType;

// Bodies start empty and are filled in by set_body. The order of a row's arguments decides which
// refusal is given when several are bad, because decoding stops at the first. Names and keys are
// views, so they must refer to text that outlives the table, as these literals do.
std::vector<CommandRow> make_rows() {
  // name, arguments in decoding order, synchronous
  return {
      {"app_state", {}, true, {}},
      {"cancel_sign_in", {}, true, {}},
      {"cancel_speed_test", {}, true, {}},
      {"cancel_sync", {}, true, {}},
      {"check_update", {}, false, {}},
      {"check_url", {{"url", A::text}}, false, {}},
      {"detect_arma", {}, false, {}},
      {"detect_teamspeak", {}, false, {}},
      {"finish_setup", {}, true, {}},
      {"getting_started", {{"serverId", A::opt_integer}, {"report", A::boolean}}, false, {}},
      {"install_teamspeak", {}, false, {}},
      {"install_update", {}, false, {}},
      {"launch_offline", {{"serverId", A::integer}, {"force", A::boolean}}, false, {}},
      {"list_profiles", {}, false, {}},
      {"log_folder", {}, true, {}},
      {"log_ui_error", {{"message", A::text}}, true, {}},
      {"me", {}, false, {}},
      // Jobs, not the main thread: the desktop's opener may take seconds.
      {"open_folder", {{"path", A::text}}, false, {}},
      {"open_url", {{"url", A::text}}, false, {}},
      {"pause_sync", {{"paused", A::boolean}}, true, {}},
      {"play", {{"serverId", A::integer}, {"force", A::boolean}}, false, {}},
      {"proton_status", {}, false, {}},
      {"radio_status", {{"serverId", A::integer}}, false, {}},
      {"radio_transcripts", {}, true, {}},
      {"resolve_join_link", {{"link", A::join_link}}, false, {}},
      {"save_url", {{"url", A::text}}, false, {}},
      {"server_status", {{"serverId", A::integer}}, false, {}},
      {"servers", {}, false, {}},
      {"sessions", {}, false, {}},
      {"set_eden_bridge", {{"enabled", A::boolean}}, true, {}},
      {"set_eden_reviews", {{"enabled", A::boolean}}, true, {}},
      {"set_launch_options", {{"options", A::launch_options}}, true, {}},
      {"set_launch_prefs", {{"armaProfile", A::opt_text}, {"openTeamspeak", A::boolean}}, true, {}},
      {"set_mod_prefs",
       {{"linked", A::text_list}, {"removeUnknown", A::boolean}, {"streams", A::opt_count}},
       true,
       {}},
      {"set_paths", {{"modsDir", A::opt_text}, {"armaExe", A::opt_text}}, true, {}},
      {"set_prefetch_missions", {{"enabled", A::boolean}}, true, {}},
      {"set_proton_dir", {{"path", A::opt_text}}, true, {}},
      {"set_radio_transcripts", {{"enabled", A::boolean}}, false, {}},
      {"set_teamspeak_exe", {{"path", A::opt_text}}, true, {}},
      {"sign_in", {}, false, {}},
      {"sign_out", {}, false, {}},
      {"speed_test", {}, false, {}},
      {"start_sync", {{"serverId", A::integer}, {"verify", A::boolean}}, true, {}},
      {"take_join_link", {}, true, {}},
      {"ts_confirm_code", {{"code", A::text}}, false, {}},
      {"ts_link_status", {}, false, {}},
      {"ts_online", {}, false, {}},
      {"ts_send_code", {{"clid", A::integer}}, false, {}},
      {"ts_unlink", {}, false, {}},
      {"workshop_dirs", {}, false, {}},
  };
}

// Used for a row with an empty body. It runs after decoding, so bad arguments are refused even for
// a command that has no body yet.
UiResult<json::Out> not_built(AppState&, const Args&) { return not_built_yet(); }

// Checks one argument's value against its type; the text is the reason of
// the refusal (empty when the value is fine).
std::string check_value(const json::Value& v, ArgType type) {
  auto reason = [](const Status& s) { return s ? std::string() : s.error().message(); };
  switch (type) {
    case A::integer:
    case A::opt_integer: {
      // The decoded value is thrown away here and in the other cases; only success or the reason
      // counts. The body reads the value again through Args, so the type used here must match the
      // one the body asks for.
      std::int64_t i;
      return reason(json::read_value(v, i));
    }
    case A::boolean: {
      bool b;
      return reason(json::read_value(v, b));
    }
    case A::text:
    case A::opt_text: {
      std::string s;
      return reason(json::read_value(v, s));
    }
    case A::text_list: {
      std::vector<std::string> l;
      return reason(json::read_value(v, l));
    }
    case A::opt_count: {
      // The 8-bit target sets the range: 255 passes, while 256 and -1 are refused.
      std::uint8_t c;
      return reason(json::read_value(v, c));
    }
    case A::launch_options: {
      LaunchOptions o;
      return reason(json::read_value(v, o));
    }
    case A::join_link: {
      game::JoinLink l;
      return reason(json::read_value(v, l));
    }
  }
  return {};
}

// Types listed here may be missing or null. A new optional ArgType must be added here as well as
// in check_value, or leaving it out would be refused.
bool optional_type(ArgType t) {
  return t == A::opt_integer || t == A::opt_text || t == A::opt_count;
}

// Gives plain text, not JSON; run_row quotes it before answering.
std::string refusal(std::string_view key, std::string_view command, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

// Decodes the payload; on the first refused argument gives the refusal text.
Result<Args, std::string> decode(const CommandRow& row, const std::optional<std::string>& payload) {
  // A command without arguments ignores its payload entirely, even one that is not valid JSON.
  if (row.args.empty()) return Args();
  if (!payload) {
    // With no JSON to search, the refusal names the row's first key. Unparsable JSON below is
    // reported the same way.
    const auto& key = row.args.front().key;
    return refusal(key, row.name,
                   "command " + std::string(row.name) + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload");
  }
  auto parsed = json::parse(*payload);
  if (!parsed) return refusal(row.args.front().key, row.name, parsed.error().message());
  // Shared ownership lets copies of Args use one parsed tree, which is const and so can't change
  // under them.
  auto value = std::make_shared<const json::Value>(std::move(*parsed));
  for (const auto& arg : row.args) {
    // A payload that isn't an object counts as having no keys: "[1,2]" sent to "play" is refused
    // for the missing key serverId.
    const json::Value* v = value->is_object() ? value->find(arg.key) : nullptr;
    // A null for a required argument doesn't enter this branch but goes on to check_value. So
    // {"serverId":null} is refused by type for "play", while "getting_started" accepts it as not
    // given.
    if (!v || (v->is_null() && optional_type(arg.type))) {
      if (optional_type(arg.type)) continue;
      if (!v)
        return refusal(arg.key, row.name,
                       "command " + std::string(row.name) + " missing required key " + std::string(arg.key));
    }
    std::string why = check_value(*v, arg.type);
    if (!why.empty()) return refusal(arg.key, row.name, why);
  }
  return Args(std::move(value));
}

std::string json_string(const std::string& text) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the library's default would throw.
  // Names and reasons can therefore be quoted whatever bytes they hold.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer_result(const UiResult<json::Out>& result, const Answer& answer) {
  if (!result) {
    answer(false, *json::to_compact(result.error()));
    return;
  }
  auto text = json::dump_compact(*result);
  if (!text) {
    // Replies are built from valid JSON and the file system; only a path
    // that is not valid UTF-8 can make one unwritable.
    answer(false, json_string("JSON error: path contains invalid UTF-8 characters"));
    return;
  }
  answer(true, std::move(*text));
}

// Shared by both run modes. An exception from the body passes through before any answer is given,
// which lets the asynchronous job catch it and answer in its place.
void run_row(const CommandRow& row, AppState& state, const Call& call, const Answer& answer) {
  auto args = decode(row, call.payload);
  if (!args) {
    answer(false, json_string(args.error()));
    return;
  }
  // The conditional yields a temporary Body, a copy when one is registered, and the const
  // reference keeps it alive until the function ends.
  const Body& body = row.body ? row.body : Body(not_built);
  answer_result(body(state, *args), answer);
}

}  // namespace

CommandTable::CommandTable() : rows_(make_rows()) {}

// An unknown name changes nothing and is not reported. Bodies should be registered before calls
// start, because jobs read the row without a lock.
void CommandTable::set_body(std::string_view name, Body body) {
  for (auto& row : rows_)
    if (row.name == name) row.body = std::move(body);
}

// The pointer leads into rows_, which gains no rows after construction, so it stays valid as long
// as the table does. The match is exact, including case and spaces.
const CommandRow* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_)
    if (row.name == name) return &row;
  return nullptr;
}

std::string command_not_found(std::string_view name) {
  return json_string("Command " + std::string(name) + " not found");
}

bool invoke_handler(const CommandTable& table, AppState& state, Executor& executor, Call call,
                    Answer answer) {
  const CommandRow* row = table.find(call.name);
  // No answer is given here; the caller sends command_not_found instead.
  if (!row) return false;
  if (row->sync) {
    run_row(*row, state, call, answer);
    return true;
  }
  // The lambda below moves call and answer away before run_blocking is entered. If that throws,
  // these copies are what is left to name the command and answer it.
  const std::string name = call.name;
  Answer unstarted = answer;
  try {
    executor.run_blocking([row, &state, call = std::move(call), answer = std::move(answer)] {
      // Set before the body runs, so an exception that isn't a std::exception still leaves a
      // usable description.
      std::string description = "the command `" + call.name + "` failed";
      try {
        run_row(*row, state, call, answer);
        return;
      } catch (const std::exception& e) {
        description += std::string(": ") + e.what();
      } catch (...) {
      }
      // A body that crashed is logged and marked as a crash (the page and the
      // log upload look for the marker), and the call still gets its answer.
      log_crash(description);
      log_error_line(description);
      answer(false, *json::to_compact(UiError{"error", description}));
    });
  } catch (const std::exception& e) {
    // No thread for the job (the system's limit on threads reached): the call
    // fails in words and the launcher goes on.
    std::string description = "couldn't start the command `" + name + "`: " + e.what();
    // Only an error line and no crash marker, since no body ran and nothing crashed.
    log_error_line(description);
    unstarted(false, *json::to_compact(UiError{"error", description}));
  }
  // True even when the job couldn't start: the name was a command and the call has its answer.
  return true;
}

}  // namespace tavro::core
