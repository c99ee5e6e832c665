// Whether the web view's sandbox can start on this system. WebKit runs its
// web process inside bubblewrap and ends the whole program when that fails
// (a container whose "/" is not a mount point, a system that forbids
// unprivileged user namespaces), so the launcher asks first.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tavro::shell {

// bubblewrap as WebKit finds it on this system: from the PATH, else
// /usr/bin/bwrap; none when neither exists.
std::optional<std::filesystem::path> find_bwrap();

// Starts bubblewrap with the namespaces WebKit's web process uses and runs a
// program inside; fails with why it could not. Inside a Flatpak WebKit uses
// the Flatpak's own sandbox, which this does not judge.
Status check_web_sandbox(const std::optional<std::filesystem::path>& bwrap);

}  // namespace tavro::shell
