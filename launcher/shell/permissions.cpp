/*
 * Gates the page's calls to the shell through a fixed table of grants. A call must pass on its
 * name, then its window, then its origin, and the first check that fails words the refusal.
 */
#include "launcher/shell/permissions.h"

namespace tavro::shell {

namespace {

struct Grant {
  std::string_view name;
  ShellCommand command;
};

// Everything the page needs of the shell; every other shell command is refused.
constexpr Grant kGrants[] = {
    {"plugin:event|listen", ShellCommand::event_listen},
    {"plugin:event|unlisten", ShellCommand::event_unlisten},
    {"plugin:dialog|open", ShellCommand::dialog_open},
};

}  // namespace

bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

Result<ShellCommand, std::string> allow_shell_command(std::string_view name, const Caller& caller) {
  std::string quoted = "`" + std::string(name) + "`";
  const Grant* grant = nullptr;
  // Names match whole and case-sensitively, so "plugin:event|listen2" finds no grant.
  for (const auto& g : kGrants)
    if (g.name == name) grant = &g;
  // An unknown name gets this text whatever window or content it came from.
  if (!grant)
    return quoted + " is not allowed: the launcher's page may only listen to events and open the file picker";
  if (caller.window != kMainWindow)
    return quoted + " is not allowed for the window \"" + std::string(caller.window) + "\"";
  if (!caller.local_origin) return quoted + " is not allowed for content from outside the launcher";
  return grant->command;
}

}  // namespace tavro::shell
