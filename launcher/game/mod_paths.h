// Paths the service names, joined only where they cannot leave their base,
// and the places a mod may lie in the player's own folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::game {

// Appends a "/"-separated relative path from the service to `base`, one
// plain name per level (not empty, ".", "..", and no ":", "\" or NUL), or
// refuses it with "the server sent an unsafe path: <rel>".
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// A mod's or DLC's folder from the service: as safe_join, and it may not
// hold ";", which would add entries to the game's "-mod=" list.
Result<std::filesystem::path> safe_join_mod_folder(const std::filesystem::path& base, std::string_view folder);

// Candidates for a mod in the search folders: per folder, the folder named
// like the mod, then (id above 0) the one named by its id; only existing
// folders, a repeat of the candidate just before dropped.
std::vector<std::filesystem::path> find_in_linked_dirs(const std::vector<std::filesystem::path>& search_dirs,
                                                       std::int64_t mod_id, std::string_view folder);

}  // namespace tavro::game
