// The editor mod "@tavro_eden" that the offline start adds to the game: the
// Windows build of the tavro_eden extension and the editor addon, packed
// into a PBO archive from its four text files at the moment of writing.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::eden {

// The game sees the archive's files under this path.
inline constexpr std::string_view kPboPrefix = "tavro\\eden";
inline constexpr const char* kModFolder = "@tavro_eden";
inline constexpr const char* kExtensionFile = "tavro_eden_x64.dll";
inline constexpr const char* kAddonFile = "tavro_eden.pbo";

// The Windows x64 build of tavro_eden, byte for byte.
std::span<const unsigned char> extension_dll_image();

// The addon's four text files, in packing order: "config.cpp",
// "functions/fn_start.sqf", "functions/fn_handle.sqf", "functions/fn_json.sqf".
struct AddonText {
  std::string_view name;
  std::string_view text;
};
const std::array<AddonText, 4>& addon_texts();

struct PboEntry {
  std::string name;  // "/" between levels; written with "\"
  std::string_view data;
};

// The archive: the header with the one property "prefix", the entries
// (stored, dated 0), their data, and the SHA-1 of all that after a zero byte.
std::string pack_pbo(std::string_view prefix, const std::vector<PboEntry>& files);

// Makes the file hold exactly `bytes`, writing only when it holds anything
// else, and then through a temporary file renamed over it: a game that has
// the old file loaded keeps its copy intact.
Status write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// Writes "@tavro_eden" into the configuration folder and gives its path.
Result<std::filesystem::path> install_eden_mod(const std::filesystem::path& config_dir);

}  // namespace tavro::eden
