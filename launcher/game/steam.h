// Steam and Arma 3 on this machine: Steam's folders and libraries, the Arma 3
// executable, its workshop folders, the signed-in Steam account, and the
// Proton prefix the game runs in. Every call reads the disk afresh and none
// fails: whatever is missing or unreadable only gives fewer results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::game {

inline constexpr std::uint32_t kArmaAppId = 107410;
inline constexpr const char* kArmaExeName = "arma3_x64.exe";

// Where a Linux Steam lives under $HOME, in the order they are tried: the
// native links and folder, then the Flatpak's.
std::vector<std::filesystem::path> steam_root_candidates();

// The candidates that are folders, each with its links resolved; the same
// Steam may appear more than once.
std::vector<std::filesystem::path> steam_dirs();

// Every Steam folder's libraries (those holding Arma 3 first), then the
// Steam folder itself; repeats dropped by their comparison key.
std::vector<std::filesystem::path> steam_libraries();

// <library>/steamapps/workshop/content/107410 of each library that has one.
std::vector<std::filesystem::path> steam_workshop_dirs();

// The folder's "arma3_x64.exe" when it is a file.
std::optional<std::filesystem::path> arma_exe_in(const std::filesystem::path& folder);

// The first library's "steamapps/common/Arma 3/arma3_x64.exe".
std::optional<std::filesystem::path> find_arma_exe();

// The signed-in Steam account as a decimal Steam id: Steam's ActiveUser in
// "registry.vdf", else the most recent account of "loginusers.vdf".
std::optional<std::string> steam_active_user();

// The Steam library Arma 3 runs from: the one holding the chosen executable
// (.../steamapps/common/<game>/<exe>), else the first library with Arma 3.
std::optional<std::filesystem::path> arma_library(const std::optional<std::string>& arma_exe);

// Arma 3's Proton compatibility data in a library; the prefix is its "pfx".
std::filesystem::path compat_data_dir(const std::filesystem::path& library);

// The game's Windows known folders inside its Proton prefix, when the
// prefix's user folder exists.
enum class KnownFolder { documents, local_app_data };
std::optional<std::filesystem::path> known_folder(KnownFolder which, const std::optional<std::string>& arma_exe);

// The Windows user of a Proton prefix.
inline constexpr const char* kPrefixUser = "steamuser";

}  // namespace tavro::game
