#include "launcher/teamspeak/discovery.h"

#include <map>

#include "common/text/text.h"
#include "common/text/unicode.h"
#include "launcher/game/steam.h"
#include "launcher/platform/files.h"
#include "launcher/teamspeak/wine_registry.h"

namespace tavro::teamspeak {

namespace fs = std::filesystem;

namespace {

// The three keys, in the order they are searched: the registry file of the
// hive and the key.
struct RegistryKey {
  const char* file;
  const char* key;
};
constexpr RegistryKey kRegistryKeys[] = {
    {"user.reg", "Software\\TeamSpeak 3 Client"},
    {"system.reg", "SOFTWARE\\TeamSpeak 3 Client"},
    {"system.reg", "SOFTWARE\\WOW6432Node\\TeamSpeak 3 Client"},
};

fs::path prefix_user(const fs::path& prefix) { return prefix / "drive_c" / "users" / game::kPrefixUser; }

// `name` inside `dir`: the exact name when it is there, else the first
// entry whose name matches it ignoring letter case, else the exact name.
fs::path child_like_wine(const fs::path& dir, const std::string& name) {
  fs::path exact = dir / name;
  std::error_code ec;
  if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found) return exact;
  const std::string wanted = text::unicode_lower(name);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (text::unicode_lower(text::utf8_lossy(it->path().filename().native())) == wanted) return it->path();
  return exact;
}

// A drive's folder under the name the prefix itself gives it: "dosdevices/c:"
// is a link to "../drive_c", and a client the registry names on C: must have
// the same path as the one found under the install roots, which name
// drive_c. A drive whose link leads out of the prefix keeps its name.
fs::path drive_in_prefix(const fs::path& prefix, const fs::path& drive) {
  std::error_code ec;
  const fs::path real = fs::canonical(drive, ec);
  if (ec) return drive;
  const fs::path real_prefix = fs::canonical(prefix, ec);
  if (ec) return drive;
  const fs::path inside = real.lexically_relative(real_prefix);
  if (inside.empty() || *inside.begin() == "..") return drive;
  return inside == "." ? prefix : prefix / inside;
}

}  // namespace

TsDirs prefix_dirs(const fs::path& prefix) {
  TsDirs dirs;
  dirs.prefix = prefix;
  // %ProgramFiles% and %LOCALAPPDATA% of the prefix, each also with "Programs".
  fs::path program_files = prefix / "drive_c" / "Program Files";
  fs::path local = prefix_user(prefix) / "AppData" / "Local";
  dirs.install_roots = {program_files, program_files / "Programs", local, local / "Programs"};
  if (platform::is_existing_dir(prefix_user(prefix))) dirs.roaming_app_data = prefix_user(prefix) / "AppData" / "Roaming";
  return dirs;
}

TsDirs teamspeak_install_dirs(const std::optional<std::string>& arma_exe) {
  auto library = game::arma_library(arma_exe);
  if (!library) return {};
  fs::path prefix = game::compat_data_dir(*library) / "pfx";
  if (!platform::is_existing_dir(prefix)) return {};
  return prefix_dirs(prefix);
}

std::optional<fs::path> unix_path_in_prefix(const fs::path& prefix, std::string_view windows_path) {
  if (windows_path.size() < 2 || windows_path[1] != ':') return std::nullopt;
  char letter = windows_path[0];
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'z') return std::nullopt;
  fs::path drive = prefix / "dosdevices" / (std::string(1, letter) + ":");
  std::error_code ec;
  if (fs::is_directory(drive, ec)) {
    drive = drive_in_prefix(prefix, drive);
  } else {
    if (letter != 'c') return std::nullopt;
    drive = prefix / "drive_c";
  }
  fs::path out = drive;
  std::string_view rest = windows_path.substr(2);
  while (!rest.empty()) {
    std::size_t sep = rest.find_first_of("\\/");
    std::string_view level = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (level.empty() || level == ".") continue;
    if (level == "..") {
      if (out != drive) out = out.parent_path();
      continue;
    }
    out = child_like_wine(out, std::string(level));
  }
  return out;
}

std::vector<fs::path> registry_folders(const TsDirs& dirs) {
  std::vector<fs::path> out;
  if (!dirs.prefix) return out;
  // Each hive is read once, however many of its keys are searched.
  std::map<std::string_view, Result<std::string>> hives;
  for (const auto& [file, key] : kRegistryKeys) {
    auto hive = hives.find(file);
    if (hive == hives.end()) hive = hives.emplace(file, platform::read_file(*dirs.prefix / file)).first;
    const Result<std::string>& text = hive->second;
    if (!text) continue;
    auto value = wine_registry_default(*text, key);
    if (!value) continue;
    std::string_view folder = *value;
    while (!folder.empty() && folder.front() == '"') folder.remove_prefix(1);
    while (!folder.empty() && folder.back() == '"') folder.remove_suffix(1);
    // A text with a NUL names no file.
    if (folder.find('\0') != std::string_view::npos) continue;
    if (auto path = unix_path_in_prefix(*dirs.prefix, folder)) out.push_back(std::move(*path));
  }
  return out;
}

std::optional<fs::path> find_teamspeak(const TsDirs& dirs) {
  std::vector<fs::path> candidates = registry_folders(dirs);
  for (const auto& root : dirs.install_roots) candidates.push_back(root / kInstallFolder);
  for (const auto& folder : candidates) {
    fs::path exe = folder / kClientExe;
    if (platform::is_existing_file(exe)) return exe;
  }
  return std::nullopt;
}

std::optional<fs::path> ts_plugins_dir(const std::optional<fs::path>& client, const TsDirs& dirs) {
  if (client && client->has_parent_path()) {
    fs::path folder = client->parent_path();
    auto text = platform::read_file(folder / "config_location.ini");
    if (text && text::is_utf8(*text)) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (text::ascii_lower(text::trim(line.substr(0, eq))) == "configlocation" &&
            text::trim(line.substr(eq + 1)) == "0")
          return folder / "config" / "plugins";
      }
    }
  }
  if (dirs.roaming_app_data) return *dirs.roaming_app_data / "TS3Client" / "plugins";
  return std::nullopt;
}

}  // namespace tavro::teamspeak
