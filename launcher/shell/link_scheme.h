// Registers the `tavro` link scheme for the current user: a desktop entry
// that starts the launcher with the link, made the default handler of
// x-scheme-handler/tavro.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "launcher/core/setup.h"

namespace tavro::shell {

inline constexpr const char* kDesktopFileName = "gg.tavro.launcher.desktop";

// The text of the desktop entry that starts `exe` with one link.
std::string desktop_entry(const std::filesystem::path& exe);

// $XDG_DATA_HOME (or ~/.local/share) joined with "applications".
Result<std::filesystem::path> applications_dir();

// Writes the desktop entry for `exe` and makes it the scheme's handler with
// xdg-mime. A missing xdg-mime is a failure (the entry stays written).
Status register_link_scheme(const std::filesystem::path& exe);

// Fills the setup step's scheme registration with the launcher's own file.
void wire_link_scheme(core::StartupHooks& hooks);

}  // namespace tavro::shell
