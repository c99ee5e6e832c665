// The TeamSpeak plugin files a radio mod ships in its mod folder, collected
// into memory (nothing is written): ACRE2's two plugin libraries, or TFAR's
// plugin packages (".ts3_plugin" ZIP archives) with, when those give
// nothing, the plain "plugins" tree beside them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::teamspeak {

enum class RadioMod { acre2, tfar };

// "acre2" or "tfar", as the page reads them.
std::string_view radio_mod_name(RadioMod mod);

// The name Tavro's radio plugin has in the plugins folder, and the folder
// beside it that holds the plugin's own files (its control key among them).
inline constexpr std::string_view kOwnPluginName = "tavro_radio_win64.dll";
inline constexpr std::string_view kOwnPluginFolder = "tavro_radio";
inline constexpr std::string_view kKeyFileName = "tavro_radio/key";

// Whether a name below the plugins folder is one of Tavro's own plugin files
// (letter case ignored, as Windows ignores it): a radio mod's files never
// take their place.
bool is_own_plugin_file(std::string_view name);

// One file for TeamSpeak's plugins folder.
struct PluginFile {
  std::string name;   // relative path below the plugins folder, "/" between levels
  std::string bytes;  // the whole content
  bool owner_only = false;  // a secret: readable by the player only
  bool operator==(const PluginFile&) const = default;
};

// The radio mod's plugin files in the mod folder, possibly none.
Result<std::vector<PluginFile>> install_radio_mod_plugins(RadioMod mod, const std::filesystem::path& mod_dir);

// The files of one plugin package below its top-level "plugins" folder.
// Entries are taken by their safe relative path ('/' and '\' both separate
// levels; a leading drive or root and "." levels are dropped; ".." removes
// the level before it): one that climbs out, that names a drive after the
// first level, a folder, a symbolic link or one of Tavro's own plugin files
// is skipped. An encrypted entry, one compressed otherwise than stored or
// deflate, or one whose data fails its checks fails the whole package.
Result<std::vector<PluginFile>> read_ts3_plugin(const std::filesystem::path& package);

// Appends every file of `folder`'s tree, named by its path below `root`,
// except Tavro's own plugin files. A missing folder adds nothing; a file (or
// link) that can't be read fails.
Status copy_tree(const std::filesystem::path& root, const std::filesystem::path& folder,
                 std::vector<PluginFile>& out);

}  // namespace tavro::teamspeak
