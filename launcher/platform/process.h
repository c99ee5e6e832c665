// Starting programs: argv only, never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavro::platform {

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  // Variables set (added or replaced) for the new process only.
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts `program` with `args` and does not wait for it; the child is reaped
// in the background. The error is the OS's text.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const SpawnOptions& options = {});

// Starts `program` like spawn_detached and waits for it to end; gives its
// exit status. A start failure is the OS's text; an end by a signal fails.
Result<int> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const SpawnOptions& options = {});

// Opens a web address or a folder with the desktop's default program
// (xdg-open).
Status open_with_system(const std::string& target);

}  // namespace tavro::platform
