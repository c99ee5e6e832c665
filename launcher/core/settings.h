// What the launcher remembers between runs: settings.json in the
// configuration folder, loaded once at start-up and saved whole after every
// change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"

namespace tavro::core {

// The signed-in player as the service last reported it.
struct Player {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> avatar;
  bool operator==(const Player&) const = default;
};
constexpr auto json_fields(const Player*) {
  using namespace json;
  return fields(defaulted("id", &Player::id), defaulted("name", &Player::name),
                defaulted("avatar", &Player::avatar));
}

// How Arma 3 starts: the options of the game's own launcher.
struct LaunchOptions {
  bool skip_logos = true;
  bool window = false;
  bool empty_world = false;
  bool show_script_errors = false;
  bool no_pause = false;
  std::optional<std::string> unit;
  std::optional<std::string> par_file;
  bool check_signatures = false;
  std::optional<std::uint16_t> cpu_count;
  std::optional<std::uint8_t> ex_threads;
  bool enable_ht = false;
  std::optional<std::string> malloc;
  bool huge_pages = false;
  std::optional<std::uint32_t> max_mem;
  std::optional<std::uint32_t> max_vram;
  bool file_patching = false;
  bool no_logs = false;
  std::optional<std::string> profiles_dir;
  std::string extra;
  bool operator==(const LaunchOptions&) const = default;
};
constexpr auto json_fields(const LaunchOptions*) {
  using namespace json;
  using L = LaunchOptions;
  return fields(defaulted("skip_logos", &L::skip_logos), defaulted("window", &L::window),
                defaulted("empty_world", &L::empty_world),
                defaulted("show_script_errors", &L::show_script_errors),
                defaulted("no_pause", &L::no_pause), defaulted("unit", &L::unit),
                defaulted("par_file", &L::par_file), defaulted("check_signatures", &L::check_signatures),
                defaulted("cpu_count", &L::cpu_count), defaulted("ex_threads", &L::ex_threads),
                defaulted("enable_ht", &L::enable_ht), defaulted("malloc", &L::malloc),
                defaulted("huge_pages", &L::huge_pages), defaulted("max_mem", &L::max_mem),
                defaulted("max_vram", &L::max_vram), defaulted("file_patching", &L::file_patching),
                defaulted("no_logs", &L::no_logs), defaulted("profiles_dir", &L::profiles_dir),
                defaulted("extra", &L::extra));
}

// The first-run setup version of this build.
inline constexpr std::uint32_t kSetupCurrent = 2;

struct Settings {
  std::optional<std::string> base_url;
  std::optional<std::string> community;
  std::optional<std::string> mods_dir;
  std::optional<std::string> arma_exe;
  std::optional<Player> player;
  std::optional<std::string> arma_profile;
  bool open_teamspeak = true;
  std::optional<std::string> teamspeak_exe;
  std::vector<std::string> linked_mod_dirs;
  bool remove_unknown_files = false;
  std::optional<std::uint8_t> download_streams;
  std::map<std::string, std::uint8_t> learned_streams;
  std::uint32_t setup_version = 0;
  std::optional<std::string> proton_dir;
  bool eden_bridge = false;
  bool eden_reviews = true;
  bool prefetch_missions = true;
  LaunchOptions launch;
  bool radio_notice_seen = false;
  std::string radio_plugin_key;
  bool operator==(const Settings&) const = default;
};
constexpr auto json_fields(const Settings*) {
  using namespace json;
  using S = Settings;
  return fields(defaulted("base_url", &S::base_url), defaulted("community", &S::community),
                defaulted("mods_dir", &S::mods_dir), defaulted("arma_exe", &S::arma_exe),
                defaulted("player", &S::player), defaulted("arma_profile", &S::arma_profile),
                defaulted("open_teamspeak", &S::open_teamspeak),
                defaulted("teamspeak_exe", &S::teamspeak_exe),
                defaulted("linked_mod_dirs", &S::linked_mod_dirs),
                defaulted("remove_unknown_files", &S::remove_unknown_files),
                defaulted("download_streams", &S::download_streams),
                defaulted("learned_streams", &S::learned_streams),
                defaulted("setup_version", &S::setup_version), defaulted("proton_dir", &S::proton_dir),
                defaulted("eden_bridge", &S::eden_bridge), defaulted("eden_reviews", &S::eden_reviews),
                defaulted("prefetch_missions", &S::prefetch_missions), defaulted("launch", &S::launch),
                defaulted("radio_notice_seen", &S::radio_notice_seen),
                defaulted("radio_plugin_key", &S::radio_plugin_key));
}

Settings default_settings();

// What the window says once about a settings file the start couldn't read:
// the launcher starts with the defaults; the old file is kept at `kept_as`
// ("settings.json.broken" beside it, or ".broken.1", ".2"... when earlier
// copies are there), or `why` says what stands at `file` instead, or why it
// couldn't be read or kept. With `saving` false, nothing replaces it in this
// run: its bytes are nowhere else, or no save could be made there (a
// folder, a link into a folder that isn't there). `fix` says what the
// player can do so that settings are saved again, when there is something.
struct SettingsReset {
  std::optional<std::string> kept_as;
  std::string file;
  std::optional<std::string> why;
  bool saving = true;
  std::optional<std::string> fix = std::nullopt;
  bool operator==(const SettingsReset&) const = default;
};
constexpr auto json_fields(const SettingsReset*) {
  using namespace json;
  using R = SettingsReset;
  return fields(defaulted("kept_as", &R::kept_as), defaulted("file", &R::file), defaulted("why", &R::why),
                defaulted("saving", &R::saving), defaulted("fix", &R::fix));
}

struct LoadedSettings {
  Settings settings;
  // Something stands at the path but gave no settings: it couldn't be read
  // or parsed, or it is no regular file.
  bool broken = false;
  // Set by the start that looked at it (settings_reset).
  std::optional<SettingsReset> reset = std::nullopt;
  // What stands there instead of a file that was read, naming the path
  // ("<path> is a folder"), or why it couldn't be read; empty when its
  // bytes were read (parsed or not) or nothing stands there.
  std::string why = {};
  // A file whose bytes couldn't be read (refused, an I/O error): nothing may
  // replace it, as nothing else holds them. So is a place no save can
  // replace (a folder, a link into a folder that isn't there): the settings
  // stay in memory for the run.
  bool unreadable = false;
  // What the player can do about such a place.
  std::optional<std::string> fix = std::nullopt;
};

// Never fails: a missing or broken file gives the defaults. A link that
// leads nowhere gives them too, and `why` says so.
LoadedSettings load_settings(const std::filesystem::path& path);

// Writes the whole record: temporary "settings.json.tmp", flushed to disk,
// renamed over the file, readable by the player only. The error reads
// "Couldn't save your settings in <path>: " and the OS's or the JSON
// writer's text, <path> being the file written (a link's target).
Status save_settings(const Settings& settings, const std::filesystem::path& path);

// Copies an unparsable settings file aside as a new file, "settings.json.broken"
// or the next free ".broken.N" (never over an earlier copy), and logs it, at
// start-up, before any save can replace it. What the window is to say about
// it; none when a copy already holds these very bytes (an earlier start set
// this file aside and said so). A file that can't be kept aside is said
// with `saving` false.
std::optional<SettingsReset> keep_broken_settings(const std::filesystem::path& path);

// What the start says about a settings file that gave no settings (copying
// an unparsable one aside first), logged at WARN; none when it was read, is
// missing, or was kept aside before.
std::optional<SettingsReset> settings_reset(const std::filesystem::path& path, const LoadedSettings& loaded);

}  // namespace tavro::core
