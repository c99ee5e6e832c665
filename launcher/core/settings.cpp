#include "launcher/core/settings.h"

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

Status save_settings(const Settings& settings, const fs::path& path) {
  std::error_code ec;
  if (!path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(platform::os_error_text(ec.value()));
  }
  TAVRO_TRY(std::string text, json::to_pretty(settings));
  fs::path temp = path;
  temp.replace_extension("json.tmp");
  // Owner-only: the file holds the radio plugin's control key.
  return platform::replace_file(path, temp, text, platform::FileAccess::owner_only);
}

void keep_broken_settings(const fs::path& path) {
  fs::path aside = path;
  aside += ".broken";
  std::error_code ec;
  fs::copy_file(path, aside, fs::copy_options::overwrite_existing, ec);
  if (ec)
    log_warn_line("settings.json couldn't be read and couldn't be kept as " + aside.string() + ": " +
                  platform::os_error_text(ec.value()));
  else
    log_warn_line("settings.json couldn't be read; the old file is kept as " + aside.string());
}

}  // namespace tavro::core
