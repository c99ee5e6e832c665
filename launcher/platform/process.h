// Starting programs: argv only, never through a shell. A started program gets
// the standard input, output and error and no other descriptor of the
// launcher's.
#pragma once

#include <chrono>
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
  // Standard input, output and error on /dev/null instead of the launcher's.
  bool quiet = false;
};

// Starts `program` with `args` and does not wait for it; the child is reaped
// in the background. The error is the OS's text.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const SpawnOptions& options = {});

// Runs a program (one named without a folder is looked up in the PATH) with
// its standard input, output and error on /dev/null, and waits up to `limit`
// for it: its exit status, or none when it still runs then (it is reaped in
// the background). "<name> isn't installed" when there is none.
Result<std::optional<int>> run_and_wait(const std::string& name, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit);

// Opens a web address, another link or a folder (a full path) with the
// desktop's default program for it: GIO's default-application launcher,
// which uses the desktop portal inside a sandbox; failing that, xdg-open from
// the PATH. A failure of both is "couldn't open <target>" with their reasons.
Status open_with_system(const std::string& target);

}  // namespace tavro::platform
