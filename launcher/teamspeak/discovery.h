// Finding the TeamSpeak 3 client and its plugins folder. On Linux the radio
// mods' plugins are Windows DLLs, so the client is the Windows TeamSpeak 3
// installed in Arma 3's Proton prefix: the places a Windows launcher looks
// (the registry's install keys, Program Files, Local AppData, the roaming
// AppData folder) are those of the prefix.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::teamspeak {

inline constexpr std::string_view kClientExe = "ts3client_win64.exe";
inline constexpr std::string_view kInstallFolder = "TeamSpeak 3 Client";

// The places searched for the client, built afresh for every use.
struct TsDirs {
  // Folders that may hold a folder "TeamSpeak 3 Client", in order:
  // Program Files, Program Files/Programs, Local AppData, Local AppData/Programs.
  std::vector<std::filesystem::path> install_roots;
  // The roaming AppData folder, which holds TeamSpeak's settings.
  std::optional<std::filesystem::path> roaming_app_data;
  // The Wine prefix whose registry files and drives are read; none when
  // Arma 3's prefix isn't there.
  std::optional<std::filesystem::path> prefix;
};

// The places of a Wine prefix ("…/compatdata/107410/pfx"). Roaming AppData
// is there only once the prefix's user folder exists.
TsDirs prefix_dirs(const std::filesystem::path& prefix);

// The places of Arma 3's Proton prefix, for the Arma 3 executable the
// settings name (else the first Steam library with Arma 3). Empty when
// there is no such prefix.
TsDirs teamspeak_install_dirs(const std::optional<std::string>& arma_exe);

// A Windows path as the prefix's Wine reads it: "X:\a\b" becomes the drive's
// folder (its "dosdevices/x:" link, or "drive_c" for C:) joined with the
// levels, each matched without regard to letter case like Wine does when
// the exact name isn't there. A drive link that leads into the prefix is
// named as the folder it leads to ("c:" as "drive_c"), so one folder has one
// path. None for a path without a drive letter.
std::optional<std::filesystem::path> unix_path_in_prefix(const std::filesystem::path& prefix,
                                                         std::string_view windows_path);

// The installation folders the registry names, in the order of the keys
// HKCU "Software\TeamSpeak 3 Client", HKLM "SOFTWARE\TeamSpeak 3 Client",
// HKLM "SOFTWARE\WOW6432Node\TeamSpeak 3 Client": each key's default value,
// when it is text, with every '"' removed from both ends.
std::vector<std::filesystem::path> registry_folders(const TsDirs& dirs);

// The first "ts3client_win64.exe" that is a file: in the registry's folders,
// then in "TeamSpeak 3 Client" under each install root.
std::optional<std::filesystem::path> find_teamspeak(const TsDirs& dirs);

// The folder the client loads plugins from: "config/plugins" beside the
// client when its "config_location.ini" says ConfigLocation=0 (a portable
// installation), else "TS3Client/plugins" in the roaming AppData folder.
std::optional<std::filesystem::path> ts_plugins_dir(const std::optional<std::filesystem::path>& client,
                                                    const TsDirs& dirs);

}  // namespace tavro::teamspeak
