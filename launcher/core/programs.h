// Starting the game, and the folders searched for a server's mods.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/core/errors.h"

namespace tavro::core {

class AppState;

// Starts the game: argv only, the working folder the parent of
// `working_from`, plus the given variables (on Linux, Proton's and the
// Eden bridge's). Failures are logged and become "couldn't start Arma 3: " +
// the OS's text.
UiResult<std::monostate> spawn_program(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::filesystem::path& working_from,
                                       const std::vector<std::pair<std::string, std::string>>& env);

// The player's linked folders as they are, then each Steam Workshop folder
// that isn't already in the list (compared by same_path).
std::vector<std::filesystem::path> extra_mod_dirs(const std::vector<std::string>& linked,
                                                  const std::vector<std::filesystem::path>& workshop_dirs);

}  // namespace tavro::core
