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
  if (working_from.has_parent_path()) options.cwd = working_from.parent_path();
  options.env = env;
  auto st = platform::spawn_detached(program, args, options);
  if (!st) return error_status("couldn't start Arma 3: " + st.error().to_string());
  return std::monostate{};
}

std::vector<std::filesystem::path> extra_mod_dirs(const std::vector<std::string>& linked,
                                                  const std::vector<std::filesystem::path>& workshop_dirs) {
  std::vector<std::filesystem::path> out(linked.begin(), linked.end());
  std::set<std::string> keys;
  for (const auto& p : out) keys.insert(platform::same_path(p));
  for (const auto& w : workshop_dirs)
    if (keys.insert(platform::same_path(w)).second) out.push_back(w);
  return out;
}

}  // namespace tavro::core
