/*
 * Turns a server's mod list into folders on disk. For each mod, server_mod_folders asks
 * resolve_mod_dir for an existing folder; on a miss it records the name and works out the place
 * the mod would have, so folders keeps the same indexes as server.mods.
 */
#include "launcher/game/mod_dirs.h"

#include "launcher/game/mod_paths.h"
#include "launcher/platform/files.h"

namespace tavro::game {

std::optional<fs::path> resolve_mod_dir(const std::optional<fs::path>& mods_dir,
                                        const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                        std::string_view folder) {
  // The join runs even without a mods folder, on an empty base, because it also vets the name: a
  // refused name ends the lookup here, before a match by id could be found.
  auto own = safe_join_mod_folder(mods_dir.value_or(fs::path()), folder);
  if (!own) return std::nullopt;
  if (mods_dir && platform::is_existing_dir(*own)) return *own;
  auto candidates = find_in_linked_dirs(search_dirs, mod_id, folder);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

ServerModFolders server_mod_folders(const std::optional<std::string>& mods_dir,
                                    const std::vector<fs::path>& search_dirs, const service::Server& server) {
  std::optional<fs::path> mods;
  if (mods_dir && !mods_dir->empty()) mods = fs::path(*mods_dir);
  ServerModFolders out;
  for (const service::ServerMod& mod : server.mods) {
    if (auto found = resolve_mod_dir(mods, search_dirs, mod.id, mod.folder)) {
      out.folders.push_back(*found);
      continue;
    }
    out.missing.push_back(mod.name);
    auto place = safe_join_mod_folder(mods.value_or(fs::path()), mod.folder);
    out.folders.push_back(place ? *place : fs::path());
  }
  return out;
}

}  // namespace tavro::game
