// Which of the shell's own commands the page may call: one grant, for the
// window "main" and the launcher's own embedded page only. The launcher's own
// commands are not gated here.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::shell {

inline constexpr std::string_view kMainWindow = "main";

enum class ShellCommand { event_listen, event_unlisten, dialog_open };

// Who calls: the label of the calling window and whether the calling content
// is the launcher's own page.
struct Caller {
  std::string_view window;
  bool local_origin;
};

// Names in the shell's own namespace; every such name goes through the gate.
bool is_shell_command(std::string_view name);

// The command a name stands for when the grant allows it to this caller, or
// the refusal's text.
Result<ShellCommand, std::string> allow_shell_command(std::string_view name, const Caller& caller);

}  // namespace tavro::shell
