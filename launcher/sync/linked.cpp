/*
 * Finds a folder that already holds a mod's files. The quick path compares the version and what a
 * cache file recorded. The full path takes a manifest, checks sizes first and digests after, and
 * writes the cache that the quick path reads later. Both draw on the search folders in the same
 * order, and in both a folder of the mod's own in the mods folder keeps those from being searched.
 */
#include "launcher/sync/linked.h"

#include "launcher/core/errors.h"
#include "launcher/platform/files.h"
#include "launcher/sync/hashing.h"

namespace tavro::sync {

std::optional<fs::path> up_to_date_folder(const core::SyncContext& context, const service::ServerMod& mod,
                                          std::optional<CacheFindings>* findings,
                                          const std::function<void()>& on_change) {
  if (!mod.version) return std::nullopt;
  auto own = safe_join_mod_folder(context.mods_dir, mod.folder);
  if (!own) return std::nullopt;
  if (platform::is_existing_dir(*own)) {
    // With removal of unknown files on, an own folder is not reported current here, whatever its
    // cache says. Linked folders still can be, as this test applies to an own folder only.
    if (context.remove_unknown_files) return std::nullopt;
    if (cache_file_is_current(*own, *own / kSyncCacheName, *mod.version, findings, on_change)) return *own;
    return std::nullopt;
  }
  for (const fs::path& candidate : find_in_linked_dirs(context.search_dirs, mod.id, mod.folder)) {
    if (cache_file_is_current(candidate, linked_cache_path(context.mods_dir, candidate), *mod.version))
      return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> find_in_linked_dirs(const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                          std::string_view mod_folder) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    if (!platform::is_existing_dir(p)) return;
    // Comparing with the last entry is enough for a folder named like the id: name "5" and id 5
    // give the same path twice in a row.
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
  // Every file's size and time, on every core; the first file in manifest
  // order that is refused or does not fit decides, as a serial pass would.
  const std::vector<ManifestFile>& files = manifest.files;
  std::vector<FileAttr> attrs(files.size());
  std::atomic<std::size_t> first_bad{files.size()};
  look_at_files(files.size(), [&](std::size_t i) {
    // A file past the lowest fault cannot change the answer, so it is skipped. A lower one is
    // still looked at, since it may be the fault that decides.
    if (i > first_bad.load(std::memory_order_relaxed)) return false;
    auto attr = is_safe_relative(files[i].path) ? file_attr(candidate / files[i].path) : std::nullopt;
    if (attr && !attr->is_dir && attr->size == files[i].size) {
      attrs[i] = *attr;
      return true;
    }
    lower_to(first_bad, i);
    return false;
  });
  // An unsafe path is an error, a missing file or a wrong size a plain no. With file 3 missing and
  // file 1000 unsafe, bad is 3 and the answer is false.
  if (std::size_t bad = first_bad; bad < files.size()) {
    TAVRO_CHECK(check_safe_relative(files[bad].path));
    return false;
  }
  const fs::path cache_file = linked_cache_path(mods_dir, candidate);
  const LocalCache old = mode == CompareMode::verify ? LocalCache{} : read_cache_file(cache_file);

  // Files the cache does not prove are hashed ahead on every core; the pass
  // below still takes them in order and stops at the first that differs.
  auto cached = [&](std::size_t i) -> const CachedFile* {
    // The result points into old.files, so old must stay unchanged until the last entry is read.
    auto it = old.files.find(files[i].path);
    return it != old.files.end() && entry_matches(it->second, files[i].size, attrs[i].mtime) ? &it->second : nullptr;
  };
  std::vector<const CachedFile*> entries(files.size());
  std::vector<fs::path> to_hash;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if ((entries[i] = cached(i)) || mode == CompareMode::cache_only) continue;
    to_hash.push_back(candidate / files[i].path);
    sizes.push_back(files[i].size);
  }
  HashAhead hashes(std::move(to_hash), cancel, ThreadBudget::files(), sizes);
  // Counts places in to_hash, not in files: with file 1 of three cached, files 0 and 2 are take(0)
  // and take(1).
  std::size_t hashed = 0;

  LocalCache found;
  bool all = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancel.load(std::memory_order_relaxed)) return core::cancelled();
    const ManifestFile& file = files[i];
    std::string digest;
    if (entries[i]) {
      digest = entries[i]->sha256;
    } else if (mode == CompareMode::cache_only) {
      return false;
    } else {
      if (on_hash) on_hash(file.path);
      TAVRO_TRY(digest, hashes.take(hashed++));
    }
    bool match = same_digest(digest, file.sha256);
    // A digest that differs is kept too, as found. The time was read before hashing, so a write in
    // between that moves it leaves an entry that no longer fits. The comparison has to come first,
    // because the digest is moved away here.
    found.files.insert_or_assign(file.path, CachedFile{file.size, attrs[i].mtime, std::move(digest)});
    if (!match) {
      all = false;
      break;
    }
  }
  if (mode != CompareMode::cache_only) {
    // Without the version, a partial result cannot pass for a current mod in up_to_date_folder.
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
    // A no moves on to the next candidate; an error or a cancel ends the search.
    TAVRO_TRY(bool complete, check_linked_folder(context.mods_dir, candidate, manifest, mode, cancel, on_hash));
    if (complete) return std::optional<fs::path>(candidate);
  }
  return std::optional<fs::path>();
}

}  // namespace tavro::sync
