// The TeamSpeak plugin files a radio mod ships in its mod folder, collected
// without writing anything: ACRE2's two plugin libraries, or TFAR's plugin
// packages (".ts3_plugin" ZIP archives) with, when those give nothing, the
// plain "plugins" tree beside them. A package's files are not unpacked into
// memory: each is read from the package, within its caps, as it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "launcher/platform/files.h"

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

// How much a plugin package may unpack to: each file, and all of its files
// together, by their declared sizes and by the bytes they really give.
struct PackageLimits {
  std::uint64_t entry = std::uint64_t{32} << 20;
  std::uint64_t total = std::uint64_t{128} << 20;
};

class PluginPackage;

// One file of a plugin package: read from the open package whenever its
// content is wanted, its declared size and CRC-32 checked each time.
struct PackageEntry {
  std::shared_ptr<const PluginPackage> package;
  std::uint64_t index = 0;
  std::uint64_t size = 0;  // declared, within the package's limits
  bool operator==(const PackageEntry&) const = default;
};

// One file for TeamSpeak's plugins folder.
struct PluginFile {
  std::string name;   // relative path below the plugins folder, "/" between levels
  std::string bytes;  // the whole content, unless it comes from `entry`
  bool owner_only = false;  // a secret: readable by the player only
  std::optional<PackageEntry> entry = std::nullopt;
  bool operator==(const PluginFile&) const = default;
};

// The file's size: its bytes', or its package entry's.
std::uint64_t content_size(const PluginFile& file);

// Hands the file's content to `write` in pieces (a platform::Producer). A
// package entry that fails its checks, or gives more or fewer bytes than it
// declared, fails; a refused write ends it quietly (the writer has the error).
Status write_content(const PluginFile& file, const platform::Writer& write);

// The radio mod's plugin files in the mod folder, possibly none.
Result<std::vector<PluginFile>> install_radio_mod_plugins(RadioMod mod, const std::filesystem::path& mod_dir);

// The files of one plugin package below its top-level "plugins" folder.
// Entries are taken by their safe relative path ('/' and '\' both separate
// levels; a leading drive or root and "." levels are dropped; ".." removes
// the level before it): one that climbs out, that names a drive after the
// first level, a folder, a symbolic link or one of Tavro's own plugin files
// is skipped. An encrypted entry, one compressed otherwise than stored or
// deflate, one whose data fails its checks, or files beyond the limits fail
// the whole package. Every file taken is read through once here, so a
// broken one fails now; its content is read again when it is written.
Result<std::vector<PluginFile>> read_ts3_plugin(const std::filesystem::path& package,
                                                const PackageLimits& limits = {});

// Appends every file of `folder`'s tree, named by its path below `root`,
// except Tavro's own plugin files. A missing folder adds nothing; a file (or
// link) that can't be read fails.
Status copy_tree(const std::filesystem::path& root, const std::filesystem::path& folder,
                 std::vector<PluginFile>& out);

}  // namespace tavro::teamspeak
