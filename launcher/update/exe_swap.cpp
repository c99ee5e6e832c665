/*
 * Finds the file an update has to replace, swaps the new build in with two renames and clears the
 * side files away. The side files' names derive from the executable's path, so the swap and a
 * later clean-up agree on them without storing anything. File operations go through an
 * UpdateFiles, and the uninstall entry through an opener, both passed in by the caller.
 */
#include "launcher/update/exe_swap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/text/text.h"
#include "launcher/platform/files.h"

namespace tavro::update {

namespace fs = std::filesystem;

fs::path own_file(const fs::path& running, const char* appimage, const char* appdir) {
  if (!appimage || !appdir) return running;
  const fs::path image(appimage), mount(appdir);
  if (!image.is_absolute() || !mount.is_absolute()) return running;
  // An AppImage's runtime mounts it at $APPDIR and starts the program from
  // there. A program started from inside another AppImage inherits both
  // variables, but runs from elsewhere: they name that other program.
  std::error_code ec;
  // Resolves "." and symlinks, as the running path from /proc/self/exe is already resolved and the
  // two are compared literally.
  const fs::path root = fs::weakly_canonical(mount, ec);
  if (ec || root.empty()) return running;
  auto r = root.begin();
  auto p = running.begin();
  // Compares whole components, so a mount at /tmp/.mount_Tav1 doesn't match a program under
  // /tmp/.mount_Tav12. A trailing slash on the mount gives an empty last component, which ends the
  // loop.
  for (; r != root.end() && !r->empty(); ++r, ++p)
    if (p == running.end() || *p != *r) return running;
  return image;
}

Result<fs::path> own_exe_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("finding the launcher's own file").caused_by(ec.message());
  return own_file(exe, std::getenv("APPIMAGE"), std::getenv("APPDIR"));
}

fs::path update_file_of(const fs::path& exe) { return fs::path(exe.native() + ".update"); }
fs::path old_file_of(const fs::path& exe) { return fs::path(exe.native() + ".old"); }

UpdateFiles real_update_files() {
  UpdateFiles f;
  f.rename = [](const fs::path& from, const fs::path& to) -> Status {
    // std::rename can't cross file systems, so the update file has to lie on the executable's.
    if (std::rename(from.c_str(), to.c_str()) != 0) return Error(platform::os_error_text(errno));
    return {};
  };
  f.remove = [](const fs::path& p) -> Status {
    if (std::remove(p.c_str()) != 0) return Error(platform::os_error_text(errno));
    return {};
  };
  f.exists = [](const fs::path& p) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symlink still counts as existing.
    return ::lstat(p.c_str(), &st) == 0;
  };
  f.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return f;
}

Status swap_in_update(const fs::path& exe, const fs::path& update, const UpdateFiles& files) {
  const fs::path old = old_file_of(exe);
  const std::string context = "can't replace " + exe.string();
  (void)files.remove(old);
  if (auto moved = files.rename(exe, old); !moved) return moved.error().context(context);
  // From the first rename until this one succeeds, nothing exists at `exe`.
  if (auto placed = files.rename(update, exe); !placed) {
    (void)files.rename(old, exe);
    return placed.error().context(context);
  }
  return {};
}

void clean_update_leftovers(const fs::path& exe, const UpdateFiles& files) {
  (void)files.remove(old_file_of(exe));
  (void)files.remove(update_file_of(exe));
}

void remove_update_leftovers(const fs::path& exe, const UpdateFiles& files) {
  // Only the old file decides whether to go on. One that stays costs 20 pauses of 500 ms, so the
  // call can block for about 10 seconds.
  for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
    clean_update_leftovers(exe, files);
    if (!files.exists(old_file_of(exe))) return;
    files.sleep(kCleanupPause);
  }
}

Result<std::unique_ptr<UninstallEntry>> open_system_uninstall_entry() {
  return Error("this system has no uninstall entry for the launcher (not supported)");
}

Status update_uninstall_entry(const fs::path& exe, const SemVer& version, const OpenUninstallEntry& open) {
  TAVRO_TRY(std::unique_ptr<UninstallEntry> entry, open());
  // A bare file name has an empty parent, and an empty folder would be found in any uninstall
  // string.
  if (!exe.has_parent_path()) return {};
  const std::string folder = text::ascii_lower(exe.parent_path().string());
  TAVRO_TRY(std::string uninstall, entry->uninstall_string());
  // A plain substring test, as the entry may quote the path or add switches.
  if (text::ascii_lower(uninstall).find(folder) == std::string::npos) return {};
  return entry->set_display_version(to_string(version));
}

}  // namespace tavro::update
