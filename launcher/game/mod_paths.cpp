/*
 * Joins relative paths onto a base one piece at a time and lists the existing folders that could
 * hold a mod. find_in_linked_dirs builds its candidates by name through safe_join, so a refused
 * name simply adds none, while the id is still tried.
 */
#include "launcher/game/mod_paths.h"

#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

// The explicit length 3 keeps the NUL in the set of refused characters; without it the view would
// stop before it.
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
    // Empty pieces reach plain_name too: "a/" gives "a" and then "", so a trailing, leading or
    // doubled slash is refused.
    std::string_view piece = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (!plain_name(piece)) return Error("the server sent an unsafe path: " + std::string(rel));
    out /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

Result<fs::path> safe_join_mod_folder(const fs::path& base, std::string_view folder) {
  if (folder.find(';') != std::string_view::npos)
    return Error("the server sent an unsafe path: " + std::string(folder));
  return safe_join(base, folder);
}

std::vector<fs::path> find_in_linked_dirs(const std::vector<fs::path>& search_dirs, std::int64_t mod_id,
                                          std::string_view folder) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& candidate) {
    if (!platform::is_existing_dir(candidate)) return;
    // Comparing with the last entry is enough for a folder named like its id, as name and id are
    // added back to back.
    if (!out.empty() && out.back() == candidate) return;
    out.push_back(candidate);
  };
  for (const auto& dir : search_dirs) {
    if (auto named = safe_join(dir, folder)) add(*named);
    if (mod_id > 0) add(dir / std::to_string(mod_id));
  }
  return out;
}

}  // namespace tavro::game
