#include "launcher/sync/linked.h"

#include "launcher/core/errors.h"
#include "launcher/platform/files.h"
#include "launcher/sync/hashing.h"

namespace tavro::sync {

std::optional<fs::path> up_to_date_folder(const core::SyncContext& context, const service::ServerMod& mod) {
  if (!mod.version) return std::nullopt;
  auto own = safe_join_mod_folder(context.mods_dir, mod.folder);
  if (!own) return std::nullopt;
  if (platform::is_existing_dir(*own)) {
    if (context.remove_unknown_files) return std::nullopt;
    if (cache_is_current(*own, read_local_cache(*own), *mod.version)) return *own;
    return std::nullopt;
  }
  for (const fs::path& candidate : find_in_linked_dirs(context.search_dirs, mod.id, mod.folder)) {
    if (cache_is_current(candidate, read_cache_file(linked_cache_path(context.mods_dir, candidate)), *mod.version))
      return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> find_in_linked_dirs(const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                          std::string_view mod_folder) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    if (!platform::is_existing_dir(p)) return;
    if (!out.empty() && out.back() == p) return;
    out.push_back(p);
  };
  for (const fs::path& dir : search_dirs) {
    if (auto named = safe_join_mod_folder(dir, mod_folder)) add(*named);
    if (mod_id > 0) add(dir / std::to_string(mod_id));
  }
  return out;
}

fs::path linked_cache_path(const fs::path& mods_dir, const fs::path& candidate) {
  // Named by the folder itself: on Linux letter case makes another folder,
  // and a link is the folder it leads to.
  Sha256 sha;
  sha.update(platform::same_path(candidate));
  return mods_dir / ".tavro-linked" / (sha.digest().substr(0, 16) + ".json");
}

Result<bool> check_linked_folder(const fs::path& mods_dir, const fs::path& candidate, const Manifest& manifest,
                                 CompareMode mode, const std::atomic<bool>& cancel, const HashCallback& on_hash) {
  std::vector<std::pair<fs::path, FileAttr>> places;
  places.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) {
    TAVRO_TRY(fs::path place, safe_join(candidate, file.path));
    auto attr = file_attr(place);
    if (!attr || attr->is_dir || attr->size != file.size) return false;
    places.emplace_back(std::move(place), *attr);
  }
  const fs::path cache_file = linked_cache_path(mods_dir, candidate);
  const LocalCache old = mode == CompareMode::verify ? LocalCache{} : read_cache_file(cache_file);

  LocalCache found;
  bool all = true;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (cancel.load(std::memory_order_relaxed)) return core::cancelled();
    const ManifestFile& file = manifest.files[i];
    const auto& [place, attr] = places[i];
    std::string digest;
    if (auto it = old.files.find(file.path);
        it != old.files.end() && entry_matches(it->second, file.size, attr.mtime)) {
      digest = it->second.sha256;
    } else if (mode == CompareMode::cache_only) {
      return false;
    } else {
      if (on_hash) on_hash(file.path);
      TAVRO_TRY(digest, sha256_file(place, cancel));
    }
    bool match = same_digest(digest, file.sha256);
    found.files.insert_or_assign(file.path, CachedFile{file.size, attr.mtime, std::move(digest)});
    if (!match) {
      all = false;
      break;
    }
  }
  if (mode != CompareMode::cache_only) {
    if (all) found.version = manifest.version;
    TAVRO_CHECK(write_local_cache(cache_file, found));
  }
  return all;
}

Result<std::optional<fs::path>> linked_mod_folder(const core::SyncContext& context, const Manifest& manifest,
                                                  CompareMode mode, const std::atomic<bool>& cancel,
                                                  const HashCallback& on_hash) {
  TAVRO_TRY(fs::path own, safe_join_mod_folder(context.mods_dir, manifest.folder));
  if (platform::is_existing_dir(own)) return std::optional<fs::path>();
  for (const fs::path& candidate : find_in_linked_dirs(context.search_dirs, manifest.id, manifest.folder)) {
    TAVRO_TRY(bool complete, check_linked_folder(context.mods_dir, candidate, manifest, mode, cancel, on_hash));
    if (complete) return std::optional<fs::path>(candidate);
  }
  return std::optional<fs::path>();
}

}  // namespace tavro::sync
