/*
 * Checks the folders that hold mods, puts together the list of extra ones and starts the game. The
 * checks return the sentence the player reads, or nothing when the folder can be used, and
 * check_stored_mod_folders turns the first such sentence into an error. They look only at the
 * path's text, so a folder on a missing disk passes. spawn_program runs none of these checks
 * itself.
 */
#include "launcher/core/programs.h"

#include <set>

#include "launcher/core/log.h"
#include "launcher/platform/files.h"
#include "launcher/platform/process.h"

namespace tavro::core {

UiResult<std::monostate> spawn_program(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::filesystem::path& working_from,
                                       const std::vector<std::pair<std::string, std::string>>& env) {
  platform::SpawnOptions options;
  // A bare file name has no parent folder; options.cwd then stays unset.
  if (working_from.has_parent_path()) options.cwd = working_from.parent_path();
  options.env = env;
  auto st = platform::spawn_detached(program, args, options);
  if (!st) return error_status("couldn't start Arma 3: " + st.error().to_string());
  return std::monostate{};
}

namespace {
bool splits_mod_list(const std::string& folder) { return folder.find(';') != std::string::npos; }
bool is_full_path(const std::string& folder) { return std::filesystem::path(folder).is_absolute(); }
}  // namespace

std::optional<std::string> mods_dir_problem(const std::string& folder) {
  if (!is_full_path(folder)) return "choose a full folder path for mods, like ~/ArmaMods";
  if (splits_mod_list(folder))
    return "choose a mods folder without \";\" in its path: the game reads \";\" as the end of a mod folder";
  return std::nullopt;
}

std::optional<std::string> linked_dir_problem(const std::string& folder) {
  if (!is_full_path(folder)) return folder + " isn't a folder";
  return mod_list_problem(folder);
}

std::optional<std::string> mod_list_problem(const std::string& folder) {
  if (splits_mod_list(folder))
    return folder + " has \";\" in its path, which the game reads as the end of a mod folder";
  return std::nullopt;
}

UiResult<std::monostate> check_stored_mod_folders(const std::optional<std::string>& mods_dir,
                                                  const std::vector<std::string>& linked) {
  std::optional<std::string> problem;
  if (mods_dir && !mods_dir->empty()) problem = mods_dir_problem(*mods_dir);
  // Stops at the first problem, so the mods folder is reported before a linked one, and linked
  // folders in their stored order.
  for (auto it = linked.begin(); !problem && it != linked.end(); ++it) problem = linked_dir_problem(*it);
  if (problem) return ui_error_with_kind("setup", *problem);
  return std::monostate{};
}

std::vector<std::filesystem::path> extra_mod_dirs(const std::vector<std::string>& linked,
                                                  const std::vector<std::filesystem::path>& workshop_dirs) {
  std::vector<std::filesystem::path> out(linked.begin(), linked.end());
  std::set<std::string> keys;
  for (const auto& p : out) keys.insert(platform::same_path(p));
  // insert tells whether the key is new, so a Workshop folder equal to a linked one or to an
  // earlier Workshop folder is left out.
  for (const auto& w : workshop_dirs)
    if (keys.insert(platform::same_path(w)).second) out.push_back(w);
  return out;
}

}  // namespace tavro::core
