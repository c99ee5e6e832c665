// The player's Arma 3 profiles: the default one in Documents/Arma 3, the
// others in Documents/Arma 3 - Other Profiles under percent-encoded names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"

namespace tavro::game {

struct ArmaProfile {
  std::string name;
  std::string path;
  bool is_default = false;
  bool operator==(const ArmaProfile&) const = default;
};
constexpr auto json_fields(const ArmaProfile*) {
  using namespace json;
  return fields(required("name", &ArmaProfile::name), required("path", &ArmaProfile::path),
                required("default", &ArmaProfile::is_default));
}

// The default profile first (when its folder exists and the name isn't
// blank), then the others sorted by their lower-cased names.
std::vector<ArmaProfile> profiles_in(const std::filesystem::path& documents, const std::string& default_name);

// The profiles in the Documents folder of the game's Proton prefix, whose
// Windows user names the default profile.
std::vector<ArmaProfile> arma_profiles(const std::optional<std::string>& arma_exe);

}  // namespace tavro::game
