// The page <-> shell transport, without GTK: reading a page message, the reply
// envelope, the event listeners and the event script, and the shell's own
// commands behind the permission gate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"
#include "launcher/core/dispatcher.h"
#include "launcher/shell/permissions.h"

namespace tavro::shell {

// A page message {cmd, args} as a dispatcher call; the refusal's text when
// the message has another shape.
Result<core::Call, std::string> read_page_message(std::string_view json);

// {"ok":true,"value":<json>} or {"ok":false,"error":<json>}.
std::string reply_envelope(bool ok, std::string_view json);

// JSON string of a text (the form plain refusals take).
std::string json_text(std::string_view text);

// Event listeners the page registered, by event name. Used on the GTK main
// thread only.
class EventListeners {
 public:
  std::uint32_t listen(std::string event, std::int64_t handler);
  void unlisten(std::string_view event, std::uint32_t id);
  std::vector<std::int64_t> handlers(std::string_view event) const;
  // A new document starts without listeners.
  void clear() { listeners_.clear(); }

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::int64_t handler;
  };
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

// The script that hands one event to the page's sink; the payload must be
// JSON text. The whole argument is built as JSON.
Result<std::string> event_script(std::string_view event, std::int64_t handler, std::string_view payload_json);

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
constexpr auto json_fields(const DialogFilter*) {
  using namespace json;
  return fields(required("name", &DialogFilter::name), required("extensions", &DialogFilter::extensions));
}

struct DialogOptions {
  bool directory = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
  bool multiple = false;
};
constexpr auto json_fields(const DialogOptions*) {
  using namespace json;
  using O = DialogOptions;
  return fields(defaulted("directory", &O::directory), defaulted("title", &O::title),
                defaulted("defaultPath", &O::default_path), defaulted("filters", &O::filters),
                defaulted("multiple", &O::multiple));
}

// The native open dialog; `done` gets the chosen path or nothing when the
// player cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void open(const DialogOptions& options, std::function<void(std::optional<std::string>)> done) = 0;
};

// Runs one of the shell's own commands for `caller`; `answer` is called
// exactly once (the dialog answers when the player has chosen).
void run_shell_command(const core::Call& call, const Caller& caller, EventListeners& listeners,
                       Dialogs& dialogs, const core::Answer& answer);

}  // namespace tavro::shell
