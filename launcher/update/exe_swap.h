// Putting a downloaded build in place of the running executable, with its
// rollback; removing the side files at the next start; and the version the
// uninstall entry shows. The file operations, the waits and the uninstall
// entry come in through small interfaces, so the whole path runs in tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "launcher/update/semver.h"

namespace tavro::update {

// The launcher's own file: the AppImage in $APPIMAGE when the running
// executable lies inside that AppImage's mount, $APPDIR (an AppImage runs
// from a mount that goes away), else the running executable.
Result<std::filesystem::path> own_exe_path();
// The rule of own_exe_path over the running executable and the two
// variables (null when unset).
std::filesystem::path own_file(const std::filesystem::path& running, const char* appimage, const char* appdir);

// "<exe>.update": a download until it is verified and swapped in.
std::filesystem::path update_file_of(const std::filesystem::path& exe);
// "<exe>.old": the previous build until the next start removes it.
std::filesystem::path old_file_of(const std::filesystem::path& exe);

// What the swap and the clean-up do to files. Renames replace an existing
// target. Errors are the system's text.
struct UpdateFiles {
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<Status(const std::filesystem::path&)> remove;
  // Whether the file's attributes can be read (normally: it exists).
  std::function<bool(const std::filesystem::path&)> exists;
  // Waits between two clean-up attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
};
UpdateFiles real_update_files();

// Moves `exe` to the old file and the update file to `exe`; when the second
// move fails, the old file goes back. Fails with "can't replace <exe>".
Status swap_in_update(const std::filesystem::path& exe, const std::filesystem::path& update, const UpdateFiles& files);

// Removes the old file and the update file, ignoring every error.
void clean_update_leftovers(const std::filesystem::path& exe, const UpdateFiles& files);

inline constexpr int kCleanupAttempts = 20;
inline constexpr std::chrono::milliseconds kCleanupPause{500};

// The start-up clean-up: up to 20 attempts, 500 ms apart, until the old file
// is gone (the previous process may still hold it for a moment).
void remove_update_leftovers(const std::filesystem::path& exe, const UpdateFiles& files);

// The uninstall entry an installer made for the launcher.
class UninstallEntry {
 public:
  virtual ~UninstallEntry() = default;
  // The text value `UninstallString`; an error when it is missing or not text.
  virtual Result<std::string> uninstall_string() = 0;
  virtual Status set_display_version(const std::string& version) = 0;
};
// Opens the entry for reading and setting values; never creates it.
using OpenUninstallEntry = std::function<Result<std::unique_ptr<UninstallEntry>>()>;
// This system has no uninstall entry: it answers "not supported".
Result<std::unique_ptr<UninstallEntry>> open_system_uninstall_entry();

// Shows `version` as the entry's `DisplayVersion` when its `UninstallString`
// names the launcher's folder (ASCII case ignored). Its caller ignores the result.
Status update_uninstall_entry(const std::filesystem::path& exe, const SemVer& version, const OpenUninstallEntry& open);

}  // namespace tavro::update
