/*
 * Finds Steam, Arma 3 and the signed-in account by looking at known places under HOME and in the
 * text files Steam keeps there. The lookups build on one another: candidate roots become existing
 * folders, these become a list of libraries without repeats, and the searches for the executable,
 * the Workshop folders and the Proton prefix walk that list. Its order decides which Arma 3 wins
 * when several are installed.
 */
#include "launcher/game/steam.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/text/text.h"
#include "launcher/game/paths.h"
#include "launcher/game/vdf.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

// Added to the 32-bit account number of ActiveUser to give the Steam id.
constexpr std::uint64_t kSteamIdBase = 76561197960265728ULL;

const char* const kFlatpakHome = ".var/app/com.valvesoftware.Steam";

// An empty HOME counts as unset; joined to the names below it would give paths relative to the
// working folder.
std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

// A Steam file's text, when it can be read and is UTF-8.
std::optional<std::string> read_utf8(const fs::path& p) {
  auto text = platform::read_file(p);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool holds_arma(const LibraryFolder& f) { return std::find(f.apps.begin(), f.apps.end(), kArmaAppId) != f.apps.end(); }

fs::path arma_folder(const fs::path& library) { return library / "steamapps" / "common" / "Arma 3"; }

// ActiveUser of the Steam that runs (or ran last), native install first.
std::optional<std::uint32_t> registry_active_user() {
  auto h = home();
  if (!h) return std::nullopt;
  // A file that is missing, lacks the key or holds 0 doesn't end the search: with 0 in the native
  // file and 7 in the Flatpak's, the result is 7.
  for (const fs::path& file : {*h / ".steam" / "registry.vdf", *h / kFlatpakHome / ".steam" / "registry.vdf"}) {
    auto text = read_utf8(file);
    if (!text) continue;
    auto value = vdf_value(*text, {"Registry", "HKCU", "Software", "Valve", "Steam", "ActiveProcess", "ActiveUser"});
    if (!value) continue;
    if (auto n = parse_decimal_u32(*value); n && *n != 0) return n;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> steam_root_candidates() {
  auto h = home();
  if (!h) return {};
  return {*h / ".steam" / "steam", *h / ".steam" / "root", *h / ".local" / "share" / "Steam",
          *h / kFlatpakHome / ".local" / "share" / "Steam"};
}

std::vector<fs::path> steam_dirs() {
  std::vector<fs::path> out;
  for (const auto& candidate : steam_root_candidates()) {
    if (!platform::is_existing_dir(candidate)) continue;
    // ~/.steam/steam and ~/.steam/root are links to the real folder; with
    // them resolved, one Steam's repeats fold into one library below.
    std::error_code ec;
    // This form doesn't throw; a folder whose links can't be resolved is kept under its candidate
    // path.
    fs::path real = fs::canonical(candidate, ec);
    out.push_back(ec ? candidate : real);
  }
  return out;
}

std::vector<fs::path> steam_libraries() {
  std::vector<fs::path> all;
  for (const auto& steam : steam_dirs()) {
    if (auto text = read_utf8(steam / "steamapps" / "libraryfolders.vdf")) {
      auto entries = parse_library_folders(*text);
      // Stable, so both groups keep the file's order: steam, other, games with Arma 3 in games
      // alone becomes games, steam, other.
      std::stable_partition(entries.begin(), entries.end(), holds_arma);
      for (auto& e : entries) all.emplace_back(e.path);
    }
    // Added even when the file is unreadable, and after its entries, so a Steam folder the file
    // also lists keeps the place it got there.
    all.push_back(steam);
  }
  std::vector<fs::path> out;
  std::set<std::string> keys;
  // The first spelling of a folder stays, in its place; later ones find their key already taken.
  for (auto& p : all)
    if (keys.insert(platform::same_path(p)).second) out.push_back(std::move(p));
  return out;
}

std::vector<fs::path> steam_workshop_dirs() {
  std::vector<fs::path> out;
  for (const auto& library : steam_libraries()) {
    fs::path dir = library / "steamapps" / "workshop" / "content" / std::to_string(kArmaAppId);
    // The game's -mod= list is split at ";": mods there cannot be named to it.
    if (dir.native().find(';') != std::string::npos) continue;
    if (platform::is_existing_dir(dir)) out.push_back(dir);
  }
  return out;
}

std::optional<fs::path> arma_exe_in(const fs::path& folder) {
  fs::path exe = folder / kArmaExeName;
  if (platform::is_existing_file(exe)) return exe;
  return std::nullopt;
}

std::optional<fs::path> find_arma_exe() {
  // No Bohemia Interactive registry on Linux: the Steam libraries are the
  // only places Arma 3 is looked for.
  for (const auto& library : steam_libraries())
    if (auto exe = arma_exe_in(arma_folder(library))) return exe;
  return std::nullopt;
}

std::optional<std::string> steam_active_user() {
  if (auto account = registry_active_user()) return std::to_string(kSteamIdBase + *account);
  for (const auto& steam : steam_dirs()) {
    auto text = read_utf8(steam / "config" / "loginusers.vdf");
    if (!text) continue;
    if (auto id = most_recent_steam_id(*text)) return id;
  }
  return std::nullopt;
}

std::optional<fs::path> arma_library(const std::optional<std::string>& arma_exe) {
  if (arma_exe) {
    // Climbs until a path is its own parent, which holds for the root and for an empty path.
    // /g/steamapps/common/Arma 3/arma3_x64.exe stops at common and gives /g. The names alone
    // decide; the executable need not exist.
    for (fs::path dir = fs::path(*arma_exe).parent_path(); dir != dir.parent_path(); dir = dir.parent_path())
      if (dir.filename() == "common" && dir.parent_path().filename() == "steamapps")
        return dir.parent_path().parent_path();
  }
  for (const auto& library : steam_libraries())
    if (arma_exe_in(arma_folder(library))) return library;
  return std::nullopt;
}

fs::path compat_data_dir(const fs::path& library) {
  return library / "steamapps" / "compatdata" / std::to_string(kArmaAppId);
}

std::optional<fs::path> known_folder(KnownFolder which, const std::optional<std::string>& arma_exe) {
  auto library = arma_library(arma_exe);
  if (!library) return std::nullopt;
  fs::path user = compat_data_dir(*library) / "pfx" / "drive_c" / "users" / kPrefixUser;
  // The check is on the user's folder, so the Documents or Local folder returned may itself not
  // exist yet.
  if (!platform::is_existing_dir(user)) return std::nullopt;
  if (which == KnownFolder::documents) return user / "Documents";
  return user / "AppData" / "Local";
}

}  // namespace tavro::game
