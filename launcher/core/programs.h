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

// Why a mods folder or a linked folder can't be used, in the words the
// player reads when choosing it; nothing when it can. The game's -mod= list
// is split at ";", and a folder that is no full path would depend on the
// launcher's working folder. Whether a linked folder exists is asked only
// where it is chosen (a disk may be away for a while).
std::optional<std::string> mods_dir_problem(const std::string& folder);
std::optional<std::string> linked_dir_problem(const std::string& folder);
// Why a folder the launcher puts in the game's -mod= list can't go there:
// it has ";" in its path (the sentence a linked folder gets).
std::optional<std::string> mod_list_problem(const std::string& folder);

// The stored mods folder (when set and not empty) and linked folders checked
// again where the sync or the game uses them: a settings file from an older
// launcher or edited by hand may hold one that never was. Kind "setup".
UiResult<std::monostate> check_stored_mod_folders(const std::optional<std::string>& mods_dir,
                                                  const std::vector<std::string>& linked);

// The player's linked folders as they are, then each Steam Workshop folder
// that isn't already in the list (compared by same_path).
std::vector<std::filesystem::path> extra_mod_dirs(const std::vector<std::string>& linked,
                                                  const std::vector<std::filesystem::path>& workshop_dirs);

}  // namespace tavro::core
