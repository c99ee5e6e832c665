// Where each of a server's mods lives on disk: the launcher's mods folder,
// then the player's linked folders and Steam's workshop folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/service/server_records.h"

namespace tavro::game {

namespace fs = std::filesystem;

// The folder holding the mod: the mods folder's own copy wins, then the
// first search folder's (by folder name, then by id). Only existing folders
// count (links followed). A folder name the safe join refuses, or one that
// holds ";", is found nowhere.
std::optional<fs::path> resolve_mod_dir(const std::optional<fs::path>& mods_dir,
                                        const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                        std::string_view folder);

struct ServerModFolders {
  // One entry per server mod, in order: where it was found, or where it
  // would be (the mods folder joined with its folder, or the bare folder
  // name without a mods folder). A mod whose folder name is unsafe gets an
  // empty entry, which must never reach the game's command line.
  std::vector<fs::path> folders;
  std::vector<std::string> missing;  // names of the mods found nowhere
};

// Looks up every mod of the server, downloadable or not. `search_dirs` are
// the folders searched besides the mods folder (extra_mod_dirs).
ServerModFolders server_mod_folders(const std::optional<std::string>& mods_dir,
                                    const std::vector<fs::path>& search_dirs, const service::Server& server);

}  // namespace tavro::game
