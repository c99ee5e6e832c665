// Mods the player already keeps outside the launcher's mods folder (linked
// folders, Steam Workshop folders), and the quick check that proves a mod
// current without a request and without hashing.
#pragma once

#include <optional>
#include <vector>

#include "launcher/core/sync_job.h"
#include "launcher/service/server_records.h"
#include "launcher/sync/compare.h"

namespace tavro::sync {

// The folder that holds the mod's current files by its sync cache (in the
// mods folder) or by a linked cache (elsewhere), or none. `findings`, when
// given, gets what the look at the sync cache of the mod's own folder found,
// and `on_change` is called as soon as that look finds a file changed (see
// cache_file_is_current).
std::optional<fs::path> up_to_date_folder(const core::SyncContext& context, const service::ServerMod& mod,
                                          std::optional<CacheFindings>* findings = nullptr,
                                          const std::function<void()>& on_change = {});

// Existing folders that may hold the mod: per search folder, the one named
// like the mod's folder, then (for an id above 0) the one named by the id.
std::vector<fs::path> find_in_linked_dirs(const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                          std::string_view mod_folder);

// Where the launcher keeps what it learned of a folder it may not write into.
fs::path linked_cache_path(const fs::path& mods_dir, const fs::path& candidate);

// Whether `candidate` holds every manifest file with the right content. Only
// reads the candidate; writes its linked cache (except in cache_only mode)
// once every file had the right size.
Result<bool> check_linked_folder(const fs::path& mods_dir, const fs::path& candidate, const Manifest& manifest,
                                 CompareMode mode, const std::atomic<bool>& cancel, const HashCallback& on_hash);

// The first candidate that holds the mod complete; none when the mods folder
// has a folder for the mod (it is always synced there) or no candidate does.
Result<std::optional<fs::path>> linked_mod_folder(const core::SyncContext& context, const Manifest& manifest,
                                                  CompareMode mode, const std::atomic<bool>& cancel,
                                                  const HashCallback& on_hash);

}  // namespace tavro::sync
