/*
 * Checks the gate from both sides: the granted names map to their commands for the launcher's own
 * page, and other names or callers are refused. The refusal texts are checked too, since they show
 * which check said no.
 */
#include "launcher/shell/permissions.h"

#include <gtest/gtest.h>

namespace tavro::shell {
namespace {

TEST(Permissions, ThePageGetsExactlyItsThreeShellCommands) {
  Caller page{"main", true};
  struct Row {
    const char* name;
    ShellCommand command;
  };
  for (Row r : {Row{"plugin:event|listen", ShellCommand::event_listen},
                Row{"plugin:event|unlisten", ShellCommand::event_unlisten},
                Row{"plugin:dialog|open", ShellCommand::dialog_open}}) {
    auto allowed = allow_shell_command(r.name, page);
    ASSERT_TRUE(allowed.ok()) << r.name;
    EXPECT_EQ(*allowed, r.command);
  }
}

TEST(Permissions, EverythingElseIsRefusedWithItsName) {
  Caller page{"main", true};
  // Includes near misses of granted names: one with a character added, one in capitals and the
  // bare prefix. They would pass if names were matched by prefix or without regard to case.
  for (const char* name : {"plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
                           "plugin:window|close", "plugin:window|set_size", "plugin:webview|create_webview",
                           "plugin:deep-link|get_current", "plugin:deep-link|register", "plugin:event|emit_to",
                           "plugin:event|listen2", "plugin:", "plugin:EVENT|LISTEN"}) {
    auto allowed = allow_shell_command(name, page);
    ASSERT_FALSE(allowed.ok()) << name;
    EXPECT_NE(allowed.error().find(std::string("`") + name + "`"), std::string::npos) << allowed.error();
  }
}

TEST(Permissions, OtherWindowsAndOutsideContentGetNothing) {
  // Each call here has a granted name and just one wrong property of the caller, so the window and
  // the origin are tested apart.
  auto other_window = allow_shell_command("plugin:dialog|open", Caller{"settings", true});
  ASSERT_FALSE(other_window.ok());
  EXPECT_NE(other_window.error().find("\"settings\""), std::string::npos);
  auto outside = allow_shell_command("plugin:event|listen", Caller{"main", false});
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().find("outside the launcher"), std::string::npos);
}

TEST(Permissions, OnlyThePluginNamespaceIsTheShells) {
  EXPECT_TRUE(is_shell_command("plugin:window|close"));
  EXPECT_FALSE(is_shell_command("app_state"));
  // The colon is part of the prefix, so the bare word is no shell command.
  EXPECT_FALSE(is_shell_command("plugin"));
}

}  // namespace
}  // namespace tavro::shell
