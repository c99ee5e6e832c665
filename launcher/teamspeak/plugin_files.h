// The TeamSpeak plugin files a radio mod ships in its mod folder, collected
// without writing anything: ACRE2's two plugin libraries, or TFAR's plugin
// packages (".ts3_plugin" ZIP archives) with, when those give nothing, the
// plain "plugins" tree beside them. Neither a library nor a package's files
// are held in memory: each is read from where it lies, within its caps, as
// it is written.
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
// (letter case ignored, as Windows ignores it): its first level is the
// plugin's name or begins with it (a folder of that name, the plugin's
// temporary file), or is the plugin's folder. A radio mod's files never
// take their place.
bool is_own_plugin_file(std::string_view name);

// How much one radio mod's plugin files may come to, all its packages (or
// its plugins tree) together: each file and the sum of the files, by their
// declared sizes and by the bytes they really give, and the number of
// entries its packages list (or of files in the tree). Every file is
// written by each installation that finds it changed. What libzip reads
// and parses on opening a package is bounded too: the bytes of the
// packages' central directories together, and each entry's name, extra
// field and comment (a plugin package's entries have short names and a
// few small extra fields).
struct PluginLimits {
  std::uint64_t entry = std::uint64_t{32} << 20;
  std::uint64_t total = std::uint64_t{128} << 20;
  std::uint64_t entries = 1000;
  std::uint64_t directories = std::uint64_t{4} << 20;
  std::uint64_t field = 1024;
};

// What is left of the limits while one radio mod's files are collected.
class PluginBudget {
 public:
  explicit PluginBudget(const PluginLimits& limits = {}) : limits_(limits) {}
  // Whether `count` more entries of a package (`in_package`) or files of
  // the tree stay within the limit; the failure says they don't.
  Status fits_entries(std::uint64_t count, bool in_package) const;
  // Counts them; fails once they are more than the limit.
  Status take_entries(std::uint64_t count, bool in_package);
  // How many more entries or files stay within the limit.
  std::uint64_t entries_left() const { return limits_.entries - entries_; }
  // Counts a file of `size` bytes; fails when it is larger than a file may
  // be or the files together grow larger than the total.
  Status take_file(std::string_view name, std::uint64_t size);
  // Counts a package's central directory of `size` bytes; fails once the
  // directories together are larger than their limit.
  Status take_directory(std::uint64_t size);
  // The most an entry's name, extra field or comment may take.
  std::uint64_t field_limit() const { return limits_.field; }

 private:
  PluginLimits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t directories_ = 0;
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

// A file of the mod folder, read from where it lies whenever its content is
// wanted; it must still give exactly the size it was counted with.
struct ModFile {
  std::filesystem::path path;
  std::uint64_t size = 0;  // within the mod's limits
  bool operator==(const ModFile&) const = default;
};

// One file for TeamSpeak's plugins folder.
struct PluginFile {
  std::string name;   // relative path below the plugins folder, "/" between levels
  std::string bytes;  // the whole content, unless it comes from `entry` or `file`
  bool owner_only = false;  // a secret: readable by the player only
  std::optional<PackageEntry> entry = std::nullopt;
  std::optional<ModFile> file = std::nullopt;
  bool operator==(const PluginFile&) const = default;
};

// The file's size: its bytes', its package entry's or its mod file's.
std::uint64_t content_size(const PluginFile& file);

// Hands the file's content to `write` in pieces (a platform::Producer). A
// package entry that fails its checks, or gives more or fewer bytes than it
// declared, fails, as does a mod file whose size changed since it was
// counted; a refused write ends it quietly (the writer has the error).
Status write_content(const PluginFile& file, const platform::Writer& write);

// The radio mod's plugin files in the mod folder, possibly none. ACRE2's
// two libraries share one budget of `limits` and are read in pieces when
// they are written, as are TFAR's packages, which share another; the tree,
// read only when they give nothing, has one of its own.
Result<std::vector<PluginFile>> install_radio_mod_plugins(RadioMod mod, const std::filesystem::path& mod_dir,
                                                          const PluginLimits& limits = {});

// The files of one plugin package below its top-level "plugins" folder.
// Entries are taken by their safe relative path ('/' and '\' both separate
// levels; a leading drive or root and "." levels are dropped; ".." removes
// the level before it): one that climbs out, that names a drive after the
// first level, a folder, a symbolic link or one of Tavro's own plugin files
// is skipped. An encrypted entry, one compressed otherwise than stored or
// deflate, one whose data fails its checks, entries and files beyond what
// is left of the budget, and, before libzip reads the package, more than
// one end of central directory record that leads to a central directory
// (an archive stored inside the package has one of its own, which doesn't),
// a directory beyond what is left of the budget or an entry whose fields
// are larger than it allows fail the whole package. Every file taken is read
// through once here, so a broken one fails now; its content is read again
// when it is written.
Result<std::vector<PluginFile>> read_ts3_plugin(const std::filesystem::path& package, PluginBudget& budget);
Result<std::vector<PluginFile>> read_ts3_plugin(const std::filesystem::path& package,
                                                const PluginLimits& limits = {});

// Appends every file of `folder`'s tree, named by its path below `root`,
// except Tavro's own plugin files, each counted against the budget before
// it is read. A missing folder adds nothing; a file (or link) that can't be
// read fails.
Status copy_tree(const std::filesystem::path& root, const std::filesystem::path& folder,
                 std::vector<PluginFile>& out, PluginBudget& budget);

}  // namespace tavro::teamspeak
