#include "launcher/game/mod_dirs.h"

#include "launcher/core/programs.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

// One level of a relative path from the service: a plain name only.
bool plain_name(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  return piece.find_first_of(std::string_view(":\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  fs::path out = base;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view piece = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (!plain_name(piece)) return Error("the server sent an unsafe path: " + std::string(rel));
    out /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool safe_mod_folder_name(std::string_view folder) {
  return folder.find(';') == std::string_view::npos && safe_join(fs::path(), folder).ok();
}

std::vector<fs::path> find_in_linked_dirs(const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                          std::string_view folder) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& candidate) {
    if (!platform::is_existing_dir(candidate)) return;
    if (!out.empty() && out.back() == candidate) return;
    out.push_back(candidate);
  };
  for (const auto& dir : search_dirs) {
    if (auto named = safe_join(dir, folder)) add(*named);
    if (mod_id > 0) add(dir / std::to_string(mod_id));
  }
  return out;
}

std::optional<fs::path> resolve_mod_dir(const std::optional<std::string>& mods_dir,
                                        const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                        std::string_view folder) {
  if (folder.find(';') != std::string_view::npos) return std::nullopt;
  if (mods_dir) {
    if (auto own = safe_join(*mods_dir, folder); own && platform::is_existing_dir(*own)) return own.value();
  }
  auto candidates = find_in_linked_dirs(search_dirs, mod_id, folder);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

ServerModFolders server_mod_folders(const core::Settings& settings, const service::Server& server,
                                    const std::vector<fs::path>& workshop_dirs) {
  auto search = core::extra_mod_dirs(settings.linked_mod_dirs, workshop_dirs);
  ServerModFolders out;
  for (const auto& mod : server.mods) {
    if (auto found = resolve_mod_dir(settings.mods_dir, search, mod.id, mod.folder)) {
      out.folders.push_back(std::move(*found));
      continue;
    }
    out.missing.push_back(mod.name);
    if (!safe_mod_folder_name(mod.folder)) continue;
    if (settings.mods_dir && !settings.mods_dir->empty())
      out.folders.push_back(*safe_join(*settings.mods_dir, mod.folder));
    else
      out.folders.emplace_back(mod.folder);
  }
  return out;
}

}  // namespace tavro::game
