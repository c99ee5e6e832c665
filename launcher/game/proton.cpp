/*
 * Works out how to start Arma 3 through Proton. find_proton_setup gathers what the settings, the
 * disk and the process list say into one ProtonSetup, going on when a part is missing and keeping
 * one error for the first thing that stops the game. proton_status and proton_start then work from
 * that result, one for the page and one for the command to run. The setup is a snapshot, so a
 * change in Steam or on disk shows only in a new one.
 */
#include "launcher/game/proton.h"

#include <cstdlib>
#include <sstream>

#include "common/text/text.h"
#include "launcher/game/paths.h"
#include "launcher/game/steam.h"
#include "launcher/game/vdf.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

bool has_proton_script(const fs::path& dir) { return platform::is_existing_file(dir / "proton"); }

// Proton's "version" file: "<build time> <name>", e.g. "1699544427 proton-8.0-4".
struct ProtonVersion {
  // Stays 0 when the file is missing or has no build time, which ranks such a build below the
  // dated ones.
  std::uint64_t built = 0;
  std::optional<std::string> name;
};

ProtonVersion read_proton_version(const fs::path& dir) {
  ProtonVersion out;
  auto text = platform::read_file(dir / "version");
  if (!text) return out;
  std::istringstream in(text::utf8_lossy(*text));
  std::string first, second;
  in >> first >> second;
  // A single word is taken as the name, not the time: "GE-Proton9-20" alone gives that name and a
  // build time of 0.
  if (second.empty()) {
    second = first;
  } else if (auto n = parse_decimal_u64(first)) {
    out.built = *n;
  }
  // Drops the seven characters of the prefix, so "proton-8.0-4" becomes "8.0-4", while
  // "GE-Proton9-20" doesn't begin with it and stays whole.
  if (text::starts_with_ascii_ci(second, "proton-")) second.erase(0, 7);
  if (!second.empty()) out.name = second;
  return out;
}

// The Proton that made the prefix: Proton lists files of its own install in
// "config_info" (after the prefix version on the first line).
std::optional<fs::path> prefix_proton(const fs::path& compat_data) {
  auto text = platform::read_file(compat_data / "config_info");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    fs::path p = line;
    // A relative path would be looked up from the launcher's own working folder.
    if (!p.is_absolute()) continue;
    // Climbs until a folder has the script: from "Proton 8.0/files/share/fonts/" it passes fonts,
    // share and files and stops at "Proton 8.0". The root is its own parent, which ends the loop.
    for (fs::path dir = p.parent_path(); dir != dir.parent_path(); dir = dir.parent_path())
      if (has_proton_script(dir)) return dir;
  }
  return std::nullopt;
}

// Every installed Proton: Valve's builds in the libraries, then the
// compatibility tools of each Steam folder; the newest build wins, the
// first found on a tie.
std::optional<fs::path> newest_proton() {
  std::vector<fs::path> places;
  for (const auto& library : steam_libraries()) places.push_back(library / "steamapps" / "common");
  for (const auto& steam : steam_dirs()) places.push_back(steam / "compatibilitytools.d");
  std::optional<fs::path> best;
  std::uint64_t best_built = 0;
  for (const auto& place : places) {
    // Fresh for each place, so one that is missing or unreadable doesn't stop the search in the
    // rest.
    std::error_code ec;
    for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
      if (!has_proton_script(it->path())) continue;
      std::uint64_t built = read_proton_version(it->path()).built;
      // The first build is taken even with a time of 0; after that only a strictly newer one
      // replaces it, which keeps the earlier find on a tie.
      if (!best || built > best_built) {
        best = it->path();
        best_built = built;
      }
    }
  }
  return best;
}

std::optional<fs::path> battleye_runtime() {
  for (const auto& library : steam_libraries()) {
    fs::path dir = library / "steamapps" / "common" / "Proton BattlEye Runtime";
    if (platform::is_existing_dir(dir)) return dir;
  }
  return std::nullopt;
}

// Whether the Steam client process runs, by its process name.
bool steam_running(const fs::path& proc) {
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    auto comm = platform::read_file(it->path() / "comm");
    // The whole text is compared, so a longer name such as steamwebhelper doesn't count. Entries
    // without a readable comm are passed over, including processes that end during the scan.
    if (comm && (*comm == "steam\n" || *comm == "steam")) return true;
  }
  return false;
}

// NixOS runs Steam's binaries only inside its steam-run environment.
bool needs_steam_run(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / "etc" / "NIXOS", ec);
}

std::optional<fs::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::istringstream in(path);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An empty element, as in "/bin::/usr/bin", means the current folder to a shell; here it is
    // skipped.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (platform::is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

ProtonSetup find_proton_setup(const core::Settings& settings, const Host& host) {
  ProtonSetup s;
  auto steams = steam_dirs();
  if (!steams.empty()) s.steam = steams.front();
  s.library = arma_library(settings.arma_exe);
  if (s.library) {
    s.compat_data = compat_data_dir(*s.library);
    // Kept apart from the error, so the page can show the prefix as ready even when no Proton is
    // found.
    s.prefix_ready = platform::is_existing_dir(*s.compat_data / "pfx");
  }

  std::optional<std::string> proton_error;
  // A choice that fails the check is reported and not replaced by another build, so the player
  // learns that the setting is wrong.
  if (settings.proton_dir) {
    auto checked = check_proton_dir(*settings.proton_dir);
    if (checked)
      s.proton_dir = *checked;
    else
      proton_error = checked.error().message();
  } else {
    if (s.compat_data) s.proton_dir = prefix_proton(*s.compat_data);
    if (!s.proton_dir) s.proton_dir = newest_proton();
    if (!s.proton_dir) proton_error = "no Proton is installed; install Proton in Steam, or choose its folder";
  }
  if (s.proton_dir) s.version = read_proton_version(*s.proton_dir).name;

  s.battleye_runtime = battleye_runtime();
  s.steam_running = steam_running(host.proc);
  s.needs_steam_run = needs_steam_run(host.root);

  // The earliest cause wins: without Steam there is no library to find, and a Proton problem
  // matters only once both are there.
  if (!s.steam)
    s.error = "Steam isn't installed: there is no Steam folder in ~/.steam, ~/.local/share/Steam or Steam's Flatpak";
  else if (!s.library)
    s.error = "Arma 3 isn't installed in any Steam library";
  else
    s.error = proton_error;
  return s;
}

ProtonStatus proton_status(const ProtonSetup& s) {
  ProtonStatus out;
  // The install is given whole or not at all; the flags and the error below are filled in either
  // way.
  if (!s.error && s.steam && s.library && s.compat_data && s.proton_dir)
    out.proton = ProtonInstall{s.steam->string(), s.library->string(), s.compat_data->string(), s.proton_dir->string(),
                               s.version};
  out.prefix_ready = s.prefix_ready;
  out.steam_running = s.steam_running;
  out.battleye_runtime = s.battleye_runtime.has_value();
  out.needs_steam_run = s.needs_steam_run;
  out.error = s.error;
  return out;
}

Result<ProcessStart> proton_start(const ProtonSetup& s, const fs::path& program, std::vector<std::string> args,
                                  bool battleye) {
  // Checks each part it is about to dereference as well as the error, with a general message for a
  // setup that lacks a part but carries no error.
  if (s.error || !s.steam || !s.compat_data || !s.proton_dir)
    return Error(s.error.value_or("no Proton setup for Arma 3 was found"));
  ProcessStart out;
  out.program = *s.proton_dir / "proton";
  out.args = {"run", program.string()};
  out.args.insert(out.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  if (s.needs_steam_run) {
    auto wrapper = find_in_path("steam-run");
    if (!wrapper) return Error("this system runs Proton only through steam-run, and steam-run isn't installed");
    // The script's path has to move into the arguments before the wrapper takes its place as the
    // program. The result runs as steam-run, proton, run, the program, then its arguments.
    out.args.insert(out.args.begin(), out.program.string());
    out.program = *wrapper;
  }
  const std::string app = std::to_string(kArmaAppId);
  out.env = {{"STEAM_COMPAT_DATA_PATH", s.compat_data->string()},
             {"STEAM_COMPAT_CLIENT_INSTALL_PATH", s.steam->string()},
             {"SteamAppId", app},
             {"SteamGameId", app}};
  // A missing runtime doesn't stop the start; the variable is just left out.
  if (battleye && s.battleye_runtime) out.env.emplace_back("PROTON_BATTLEYE_RUNTIME", s.battleye_runtime->string());
  return out;
}

}  // namespace tavro::game
