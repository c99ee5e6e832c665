#include "launcher/core/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "launcher/core/log.h"
#include "launcher/platform/files.h"

namespace tavro::core {

namespace fs = std::filesystem;

Settings default_settings() { return Settings{}; }

namespace {

// Where a settings path leads once every link on it is followed (relative
// links from the folder of the link), so that a file kept elsewhere by a
// dotfile manager is replaced there and the link stays. A link loop stops
// the walk where it is.
fs::path link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// Why a path that gave no bytes gave none: nothing there (empty), or what
// stands there instead of a readable file. `read` is the read's own error.
LoadedSettings unread(const fs::path& path, const Error& read) {
  LoadedSettings loaded{default_settings(), true};
  auto refused = [&](std::string cause) {
    loaded.why = path.string() + ": " + cause;
    loaded.unreadable = true;
    return loaded;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {default_settings(), false};
    return refused(platform::os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return refused(platform::os_error_text(errno));
    const fs::path target = link_target(path);
    loaded.why = path.string() + " is a link to " + target.string() + ", which isn't there";
    // Saves follow the link, and make the file where it leads when its
    // folder is there; otherwise none could, and the settings stay in memory.
    if (platform::is_existing_dir(target.parent_path())) {
      loaded.broken = false;
    } else {
      loaded.unreadable = true;
      loaded.fix = "Make the link lead to a file in a folder that exists, or remove it, then start the launcher again.";
    }
    return loaded;
  }
  if (S_ISDIR(st.st_mode)) {
    // No rename replaces a folder: every save would fail.
    loaded.why = path.string() + " is a folder";
    loaded.unreadable = true;
    loaded.fix = "Move or rename that folder, then start the launcher again.";
  } else if (!S_ISREG(st.st_mode)) {
    loaded.why = path.string() + " isn't a regular file";
  } else {
    return refused(read.to_string());
  }
  return loaded;
}

}  // namespace

LoadedSettings load_settings(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return unread(path, bytes.error());
  auto parsed = json::from_text<Settings>(*bytes);
  if (!parsed) return {default_settings(), true};
  return {std::move(*parsed), false};
}

Status save_settings(const Settings& settings, const fs::path& path) {
  const fs::path target = link_target(path);
  auto failed = [&](Error e) { return e.context("Couldn't save your settings in " + target.string()); };
  std::error_code ec;
  if (!path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failed(Error(platform::os_error_text(ec.value())));
  }
  auto text = json::to_pretty(settings);
  if (!text) return failed(std::move(text).error());
  // The temporary file sits beside the file it replaces: a rename never
  // crosses folders, and never replaces the player's link with a file.
  fs::path temp = target;
  temp += ".tmp";
  // Owner-only: the file holds the radio plugin's control key.
  auto replaced = platform::replace_file(target, temp, *text, platform::FileAccess::owner_only);
  if (!replaced) return failed(std::move(replaced).error());
  return {};
}

std::optional<SettingsReset> keep_broken_settings(const fs::path& path) {
  SettingsReset reset{std::nullopt, path.string(), std::nullopt, true};
  auto not_kept = [&](const std::string& why) {
    reset.why = why;
    reset.saving = false;
    log_warn_line("settings.json couldn't be read and couldn't be kept aside: " + why +
                  "; nothing will be saved there in this run");
    return reset;
  };
  auto bytes = platform::read_file(path);
  if (!bytes) return not_kept(path.string() + ": " + bytes.error().to_string());
  auto kept = platform::keep_broken_copy(path, *bytes);
  if (!kept) return not_kept(path.string() + " couldn't be set aside: " + kept.error().to_string());
  if (!kept->made) {
    log_warn_line("settings.json couldn't be read; it was kept as " + kept->path.string() + " before");
    return std::nullopt;
  }
  log_warn_line("settings.json couldn't be read; the old file is kept as " + kept->path.string());
  reset.kept_as = kept->path.string();
  return reset;
}

std::optional<SettingsReset> settings_reset(const fs::path& path, const LoadedSettings& loaded) {
  if (loaded.why.empty()) return loaded.broken ? keep_broken_settings(path) : std::nullopt;
  SettingsReset reset{std::nullopt, path.string(), loaded.why, !loaded.unreadable, loaded.fix};
  log_warn_line("settings.json couldn't be read: " + loaded.why +
                (reset.saving ? "" : "; nothing will be saved there in this run"));
  return reset;
}

}  // namespace tavro::core
