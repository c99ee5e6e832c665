// Where a server's mods are on disk: the launcher's mods folder first, then
// the player's linked folders and Steam's workshop folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "launcher/core/settings.h"
#include "launcher/service/server_records.h"

namespace tavro::game {

// Appends a "/"-separated relative path from the service to `base`, one
// plain name per level; anything that could leave `base` is refused with
// "the server sent an unsafe path: <rel>".
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// A mod or DLC folder name the game may be given: it joins safely and holds
// no ";", which would add entries to the game's "-mod=" list.
bool safe_mod_folder_name(std::string_view folder);

// Candidates for a mod in the search folders: per folder, the folder named
// like the mod, then (id above 0) the one named by its id; only existing
// folders, neighbouring repeats dropped.
std::vector<std::filesystem::path> find_in_linked_dirs(const std::vector<std::filesystem::path>& search_dirs,
                                                       std::int64_t mod_id, std::string_view folder);

// The mod's folder: in the mods folder when it is there, else the first
// candidate of the search folders. A folder name that isn't safe for the
// game is never found.
std::optional<std::filesystem::path> resolve_mod_dir(const std::optional<std::string>& mods_dir,
                                                     const std::vector<std::filesystem::path>& search_dirs,
                                                     std::int64_t mod_id, std::string_view folder);

struct ServerModFolders {
  // Per mod in the server's order: where it is, or where it would be in
  // the mods folder. A mod whose folder name isn't safe has no entry.
  std::vector<std::filesystem::path> folders;
  std::vector<std::string> missing;  // names of the mods not found
};

// Looks up every mod of the server; `workshop_dirs` are Steam's workshop
// folders, appended to the linked folders by extra_mod_dirs.
ServerModFolders server_mod_folders(const core::Settings& settings, const service::Server& server,
                                    const std::vector<std::filesystem::path>& workshop_dirs);

}  // namespace tavro::game
