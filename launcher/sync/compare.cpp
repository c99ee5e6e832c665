#include "launcher/sync/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <unordered_set>

#include "launcher/core/errors.h"
#include "launcher/platform/files.h"
#include "launcher/sync/hashing.h"

namespace tavro::sync {

std::optional<FileAttr> file_attr(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileAttr{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), file_mtime_ms(st)};
}

bool cache_is_current(const fs::path& folder, const LocalCache& cache, std::string_view version) {
  if (version.empty() || cache.version != version || cache.files.empty()) return false;
  // Looking files up from the folder's handle spares resolving the whole
  // path for each of (often) thousands of files.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool current = std::all_of(cache.files.begin(), cache.files.end(), [&](const auto& item) {
    const auto& [key, entry] = item;
    struct stat st;
    if (!is_safe_relative(key) || ::fstatat(dir, key.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) return false;
    return entry_matches(entry, static_cast<std::uint64_t>(st.st_size), file_mtime_ms(st));
  });
  ::close(dir);
  return current;
}

namespace {

Error os_error(const std::error_code& ec) { return Error(platform::os_error_text(ec.value())); }

// Lists below `dir`, giving each entry's path and its key: the levels below
// the listed folder joined with "/". Other mods' folders are not entered.
Status list_into(const fs::path& dir, const std::string& prefix, std::vector<fs::path>& out,
                 std::vector<std::string>* keys, const Neighbours* neighbours = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec);
    const fs::directory_entry& entry = *it;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return os_error(ec);
    std::string key = prefix + entry.path().filename().string();
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (neighbours && neighbours->folders.contains(key)) continue;
      TAVRO_CHECK(list_into(entry.path(), key + "/", out, keys, neighbours));
      continue;
    }
    out.push_back(entry.path());
    if (keys) keys->push_back(std::move(key));
  }
  if (ec) return os_error(ec);
  return {};
}

// A partial download's name: it ends in ".part" with something before it.
bool is_part_name(const std::string& key) {
  std::string_view name(key);
  if (auto slash = name.rfind('/'); slash != name.npos) name.remove_prefix(slash + 1);
  return name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix);
}

}  // namespace

Status list_mod_files(const fs::path& folder, std::vector<fs::path>& out) {
  return list_into(folder, "", out, nullptr);
}

namespace {

void remove_empty_below(const fs::path& folder, const std::string& prefix, const Neighbours& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (fs::is_directory(it->symlink_status(kind_ec))) dirs.push_back(it->path());
  }
  for (const auto& d : dirs) {
    std::string key = prefix + d.filename().string();
    // Another mod's folder is its own; one on the way to it (or to a file
    // another mod puts here) may be about to receive a download.
    if (keep.folders.contains(key)) continue;
    remove_empty_below(d, key + "/", keep);
    if (!keep.keeps(key)) ::rmdir(d.c_str());  // fails while the folder still holds something
  }
}

}  // namespace

void remove_empty_dirs(const fs::path& folder, const Neighbours& keep) { remove_empty_below(folder, "", keep); }

Result<ComparePlan> compare_files(const fs::path& base, const Manifest& manifest, CompareMode mode,
                                  bool remove_unknown, const std::atomic<bool>& cancel,
                                  const HashCallback& on_hash, const Neighbours& neighbours) {
  ComparePlan plan;
  plan.neighbours = neighbours;
  TAVRO_TRY(plan.folder, safe_join_mod_folder(base, manifest.folder));
  const LocalCache previous = read_local_cache(plan.folder);
  const LocalCache empty;
  const LocalCache& lookup = mode == CompareMode::verify ? empty : previous;

  for (const ManifestFile& file : manifest.files) {
    if (cancel.load(std::memory_order_relaxed)) return core::cancelled();
    TAVRO_TRY(fs::path place, safe_join(plan.folder, file.path));
    auto attr = file_attr(place);
    if (!attr || attr->is_dir || attr->size != file.size) {
      plan.fetch.push_back(file);
      continue;
    }
    std::string digest;
    if (auto it = lookup.files.find(file.path);
        it != lookup.files.end() && entry_matches(it->second, attr->size, attr->mtime)) {
      digest = it->second.sha256;
    } else if (mode != CompareMode::cache_only) {
      if (on_hash) on_hash(file.path);
      TAVRO_TRY(digest, sha256_file(place, cancel));
    }
    if (same_digest(digest, file.sha256))
      plan.cache.insert_or_assign(file.path, CachedFile{file.size, attr->mtime, file.sha256});
    else
      plan.fetch.push_back(file);
  }

  std::unordered_set<std::string> known{std::string(kSyncCacheName)};
  for (const ManifestFile& file : manifest.files) {
    known.insert(file.path);
    known.insert(file.path + std::string(kPartSuffix));
  }
  std::vector<fs::path> listed;
  std::vector<std::string> keys;
  if (platform::is_existing_dir(plan.folder))
    TAVRO_CHECK(list_into(plan.folder, "", listed, &keys, &plan.neighbours));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string& key = keys[i];
    if (known.contains(key) || plan.neighbours.files.contains(key)) continue;
    if (auto it = previous.files.find(key); it != previous.files.end()) {
      plan.carried.insert_or_assign(key, it->second);
      plan.unknown.push_back(listed[i]);
    } else if (remove_unknown || is_part_name(key)) {
      plan.unknown.push_back(listed[i]);
    }
  }
  return plan;
}

}  // namespace tavro::sync
