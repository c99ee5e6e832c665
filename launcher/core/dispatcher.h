// The page's 50 named commands: their table, argument decoding and the
// dispatcher that runs a body and answers the call exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "launcher/core/errors.h"

namespace tavro::core {

class AppState;

enum class ArgType {
  integer,         // JSON integer token within signed 64 bits
  opt_integer,     // the same, or missing/null
  boolean,
  text,
  opt_text,        // a string, or missing/null
  text_list,       // array of strings
  opt_count,       // integer 0..255, or missing/null
  launch_options,  // LaunchOptions object
  join_link,       // JoinLink
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// The decoded arguments of one call, read by the body by key. Decoding has
// already checked every value against its type, so reading cannot fail.
class Args {
 public:
  Args() = default;
  explicit Args(std::shared_ptr<const json::Value> payload) : payload_(std::move(payload)) {}

  template <class T>
  T get(std::string_view key) const {
    T out{};
    if (const json::Value* v = find(key)) (void)json::read_value(*v, out);
    return out;
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    T out{};
    (void)json::read_value(*v, out);
    return out;
  }

 private:
  const json::Value* find(std::string_view key) const;
  std::shared_ptr<const json::Value> payload_;
};

using Body = std::function<UiResult<json::Out>(AppState&, const Args&)>;

struct CommandRow {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool sync;
  Body body;
};

// The 50 rows. A row whose body has not been registered answers that this
// part of the launcher isn't built yet.
class CommandTable {
 public:
  CommandTable();
  void set_body(std::string_view name, Body body);
  const CommandRow* find(std::string_view name) const;
  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
};

// Runs jobs that may block for long (a sign-in waits up to five minutes).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void run_blocking(std::function<void()> job) = 0;
};

// One call from the page. `payload` is the JSON text of the arguments object,
// or nothing when the call carried raw bytes.
struct Call {
  std::string name;
  std::optional<std::string> payload;
};

// Answers a call: ok with the reply's JSON text, or not ok with the
// rejection's JSON text (a UiError object or a JSON string).
using Answer = std::function<void(bool ok, std::string json)>;

// Dispatches one call. Returns false when the name is not a command (the
// shell then answers "Command <name> not found"); otherwise the call is
// answered exactly once: a synchronous command before this returns, an
// asynchronous one from a job of `executor`, or before this returns when the
// executor can't start the job.
bool invoke_handler(const CommandTable& table, AppState& state, Executor& executor, Call call,
                    Answer answer);

// The shell's answer for a name that is not a command.
std::string command_not_found(std::string_view name);

}  // namespace tavro::core
