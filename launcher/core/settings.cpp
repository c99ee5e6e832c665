#include "launcher/core/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "launcher/core/log.h"
#include "launcher/platform/files.h"

namespace tavro::core {

namespace fs = std::filesystem;

Settings default_settings() { return Settings{}; }

LoadedSettings load_settings(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    std::error_code ec;
    // A file that exists but can't be read is as much at risk as a broken one.
    return {default_settings(), fs::exists(path, ec)};
  }
  auto parsed = json::from_text<Settings>(*bytes);
  if (!parsed) return {default_settings(), true};
  return {std::move(*parsed), false};
}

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

}  // namespace

Status save_settings(const Settings& settings, const fs::path& path) {
  std::error_code ec;
  if (!path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(platform::os_error_text(ec.value()));
  }
  TAVRO_TRY(std::string text, json::to_pretty(settings));
  const fs::path target = link_target(path);
  // The temporary file sits beside the file it replaces: a rename never
  // crosses folders, and never replaces the player's link with a file.
  fs::path temp = target;
  temp += ".tmp";
  // Owner-only: the file holds the radio plugin's control key.
  return platform::replace_file(target, temp, text, platform::FileAccess::owner_only);
}

std::optional<SettingsReset> keep_broken_settings(const fs::path& path) {
  fs::path aside = path;
  aside += ".broken";
  auto bytes = platform::read_file(path);
  if (!bytes) {
    log_warn_line("settings.json couldn't be read and couldn't be kept as " + aside.string() + ": " +
                  bytes.error().to_string());
    return SettingsReset{};
  }
  if (auto kept = platform::read_file(aside); kept && *kept == *bytes) {
    log_warn_line("settings.json couldn't be read; it was kept as " + aside.string() + " before");
    return std::nullopt;
  }
  // A new file of its own: whatever stands at that name (a link to another
  // file included) is replaced, never written through.
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
    log_warn_line("settings.json couldn't be read and couldn't be kept as " + aside.string() + ": " +
                  platform::os_error_text(errno));
    return SettingsReset{};
  }
  int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    log_warn_line("settings.json couldn't be read and couldn't be kept as " + aside.string() + ": " +
                  platform::os_error_text(err));
    return SettingsReset{};
  }
  log_warn_line("settings.json couldn't be read; the old file is kept as " + aside.string());
  return SettingsReset{aside.string()};
}

}  // namespace tavro::core
