/*
 * Builds the profile list from the folders on disk. arma_profiles finds the Documents folder and
 * hands it to profiles_in, which adds the default first and gathers the others in a separate list,
 * so sorting can't move the default. A folder that is absent or can't be read gives fewer entries,
 * not an error.
 */
#include "launcher/game/profiles.h"

#include <algorithm>

#include "common/text/text.h"
#include "common/text/unicode.h"
#include "common/url/url.h"
#include "launcher/game/steam.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

// A folder entry that is a real folder, not a link to one.
bool plain_folder(const fs::directory_entry& e) {
  std::error_code ec;
  // Asked first because is_directory follows links and would accept one to a folder.
  if (e.is_symlink(ec) || ec) return false;
  return e.is_directory(ec) && !ec;
}

}  // namespace

std::vector<ArmaProfile> profiles_in(const fs::path& documents, const std::string& default_name) {
  std::vector<ArmaProfile> out;
  fs::path main = documents / "Arma 3";
  std::optional<std::string> found_default;
  if (platform::is_existing_dir(main) && !text::is_blank(default_name)) {
    out.push_back({default_name, main.string(), true});
    found_default = text::ascii_lower(default_name);
  }

  std::vector<ArmaProfile> others;
  std::error_code ec;
  for (fs::directory_iterator it(documents / "Arma 3 - Other Profiles", ec), end; !ec && it != end; it.increment(ec)) {
    if (!plain_folder(*it)) continue;
    // Cleaned twice: the file name may not be UTF-8, and decoding can produce broken bytes, as a
    // lone %C3 does.
    std::string name = text::utf8_lossy(url::percent_decode(text::utf8_lossy(it->path().filename().native())));
    if (text::is_blank(name)) continue;
    // Compared only when the default was listed; otherwise its namesake is an ordinary profile.
    if (found_default && text::ascii_lower(name) == *found_default) continue;
    others.push_back({std::move(name), it->path().string(), false});
  }
  std::stable_sort(others.begin(), others.end(), [](const ArmaProfile& a, const ArmaProfile& b) {
    return text::unicode_lower(a.name) < text::unicode_lower(b.name);
  });
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

std::vector<ArmaProfile> arma_profiles(const std::optional<std::string>& arma_exe) {
  auto documents = known_folder(KnownFolder::documents, arma_exe);
  if (!documents) return {};
  return profiles_in(*documents, kPrefixUser);
}

}  // namespace tavro::game
