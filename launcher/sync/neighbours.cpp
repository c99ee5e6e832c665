/*
 * Works out which folders and files inside one mod's folder belong to other mods, by comparing
 * resolved paths. Mods are added first, then each manifest, because a manifest is matched against
 * the folders already recorded for the other mods. From that shared list, one query finds two mods
 * claiming the same folder, and another turns everything nested below a folder into keys relative
 * to it. A mod is addressed by its position in the order of adding. The server lookup at the end
 * gathers the folder names of every listed server along with the one asked for.
 */
#include "launcher/sync/neighbours.h"

#include <algorithm>

#include "launcher/core/app_state.h"
#include "launcher/platform/files.h"

namespace tavro::sync {

namespace {

// Whether `inner` lies strictly below `outer`, compared level by level.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // Whole path components are compared, so "@ab" is not inside "@a", as it would be with a plain
  // string prefix.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  // Equal paths use up both sides together and give false: a folder is not inside itself.
  return i != inner.end();
}

std::string key_below(const fs::path& inner, const fs::path& outer) {
  // Callers check strictly_inside first, so the key is never "." and never climbs out through
  // "..".
  return inner.lexically_relative(outer).generic_string();
}

// "a/b/c" leads through "a" and "a/b".
void add_way_to(std::set<std::string>& out, const std::string& key) {
  for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
    out.insert(key.substr(0, slash));
}

}  // namespace

void Neighbours::add_folder(const std::string& key) {
  folders.insert(key);
  add_way_to(on_the_way, key);
}

void Neighbours::add_file(const std::string& key) {
  files.insert(key);
  // The partial file belongs to the other mod as much as the finished one.
  files.insert(key + std::string(kPartSuffix));
  add_way_to(on_the_way, key);
}

std::optional<fs::path> SyncFolders::root_of(std::string_view folder) const {
  auto joined = safe_join_mod_folder(mods_dir_, folder);
  if (!joined) return std::nullopt;
  return fs::path(platform::same_path(*joined));
}

SyncFolders::SyncFolders(fs::path mods_dir, const std::vector<std::string>& listed) : mods_dir_(std::move(mods_dir)) {
  for (const std::string& folder : listed)
    if (auto root = root_of(folder)) listed_.push_back(std::move(*root));
}

bool SyncFolders::other_mod(std::size_t i, std::size_t j) const { return j != i && mods_[j].id != mods_[i].id; }

void SyncFolders::add_mod(std::int64_t id, std::string name, std::string_view folder) {
  Mod m{id, std::move(name), std::string(folder), {}, {}};
  if (auto root = root_of(folder)) m.roots.push_back(*root);
  // Added even when its folder gives no root, so that later indexes still match the order of
  // adding.
  mods_.push_back(std::move(m));
}

void SyncFolders::add_manifest(std::size_t i, const Manifest& manifest) {
  auto root = root_of(manifest.folder);
  if (!root) return;
  Mod& mine = mods_[i];
  // The manifest may name another folder than the server list did; both then count as this mod's,
  // each once.
  if (std::find(mine.roots.begin(), mine.roots.end(), *root) == mine.roots.end()) mine.roots.push_back(*root);
  // Only a manifest whose folder holds another mod's folder can list files
  // of that other folder; only those files are kept.
  std::vector<fs::path> nested;
  for (std::size_t j = 0; j < mods_.size(); ++j) {
    if (!other_mod(i, j)) continue;
    for (const fs::path& r : mods_[j].roots)
      if (strictly_inside(r, *root)) nested.push_back(r);
  }
  if (nested.empty()) return;
  for (const ManifestFile& f : manifest.files) {
    fs::path full = *root / f.path;
    // With "@outer/@inner" nested in "@outer", the file "@inner/a.bin" is kept and "addons/b.bin"
    // is not.
    if (std::any_of(nested.begin(), nested.end(), [&](const fs::path& r) { return strictly_inside(full, r); }))
      mine.files_in_others.push_back(std::move(full));
  }
}

std::optional<Error> SyncFolders::shared_folder(std::size_t i) const {
  const Mod& mine = mods_[i];
  for (std::size_t j = 0; j < mods_.size(); ++j) {
    if (!other_mod(i, j)) continue;
    const Mod& other = mods_[j];
    for (const fs::path& root : mine.roots) {
      // Only equal roots clash; nested ones pass here and are handled by neighbours().
      if (std::find(other.roots.begin(), other.roots.end(), root) == other.roots.end()) continue;
      return Error("the folder " + mine.folder + " also holds the mod \"" + other.name +
                   "\" of this server; each mod needs a folder of its own");
    }
  }
  return std::nullopt;
}

Neighbours SyncFolders::neighbours(std::size_t i, const fs::path& folder) const {
  Neighbours out;
  // Resolved the same way as the stored roots, since the comparison is purely by path text.
  const fs::path own(platform::same_path(folder));
  for (std::size_t j = 0; j < mods_.size(); ++j) {
    if (!other_mod(i, j)) continue;
    for (const fs::path& root : mods_[j].roots)
      if (strictly_inside(root, own)) out.add_folder(key_below(root, own));
    for (const fs::path& file : mods_[j].files_in_others)
      if (strictly_inside(file, own)) out.add_file(key_below(file, own));
  }
  // A folder inside this one that a server lists as a mod's is that mod's,
  // whether or not it is part of this sync.
  for (const fs::path& root : listed_)
    if (strictly_inside(root, own)) out.add_folder(key_below(root, own));
  return out;
}

Result<ListedServer> find_listed_server(core::AppState& state, const service::ApiClient& api, std::int64_t id) {
  TAVRO_TRY(service::ServersResp list, core::fetch_servers(state, api, std::chrono::seconds(10)));
  ListedServer out;
  // The views point into the strings of `list`, so nothing may be moved out of it until the loop
  // is done.
  std::set<std::string_view> seen;
  for (const service::Server& s : list.servers)
    for (const service::ServerMod& m : s.mods)
      if (seen.insert(m.folder).second) out.mod_folders.push_back(m.folder);
  auto it = std::find_if(list.servers.begin(), list.servers.end(), [&](const auto& s) { return s.id == id; });
  if (it == list.servers.end()) return Error("that server is no longer listed");
  out.server = std::move(*it);
  return out;
}

}  // namespace tavro::sync
