/*
 * Brings the TeamSpeak plugin files a server's radio mod needs into the client's plugins folder
 * and reports the outcome. install_ts_plugin runs the whole path: it picks the radio mod from the
 * server's list, locates the client and the mod's folder, gathers the files and hands them to
 * install_radio_plugin. That step leaves acceptable files alone and swaps the others in through a
 * temporary file and a rename. write_plugin_key reuses it for the key file alone, so one
 * process-wide mutex keeps the two paths from writing the same temporary file at once.
 */
#include "launcher/teamspeak/plugin_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "common/text/text.h"
#include "common/text/unicode.h"
#include "launcher/core/programs.h"
#include "launcher/game/mod_dirs.h"
#include "launcher/game/steam.h"
#include "launcher/platform/files.h"
#include "launcher/teamspeak/discovery.h"
#include "launcher/teamspeak/teamspeak_exe.h"
#include "radio_plugin/clip/clip.h"

namespace tavro::teamspeak {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kAcre2Id = 751965892;
constexpr std::array<std::int64_t, 2> kTfarIds = {620019431, 894678801};

std::optional<RadioMod> known_id_kind(std::int64_t id) {
  if (id == kAcre2Id) return RadioMod::acre2;
  for (auto tfar : kTfarIds)
    if (id == tfar) return RadioMod::tfar;
  return std::nullopt;
}

// The one name install_radio_plugin compares versions for.
bool is_own_plugin(const std::string& name) { return name == kOwnPluginName; }

// Every level a plain name: no root, drive, ".", ".." or empty level, and
// nothing Windows reads as a separator or drive.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  // "a/b.dll" is checked as "a", then "b.dll"; a leading, trailing or doubled slash yields an
  // empty level and fails.
  for (;;) {
    std::size_t sep = name.find('/');
    std::string_view level = name.substr(0, sep);
    // The explicit length 3 keeps the NUL in the searched set; without it the literal would end
    // after the colon.
    if (level.empty() || level == "." || level == ".." || level.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return false;
    if (sep == std::string_view::npos) return true;
    name.remove_prefix(sep + 1);
  }
}

// The largest installed copy of Tavro's plugin that is read to compare
// versions; anything larger is no plugin of ours and is replaced.
constexpr std::uint64_t kOwnPluginReadLimit = std::uint64_t{64} << 20;

// Whether the installed file (`size` bytes, open as `fd`) holds exactly the
// file's content, compared piece by piece as the content is read.
bool same_content(const PluginFile& file, int fd, std::uint64_t size) {
  // Equal sizes also mean that matching pieces cover the whole installed file, with no unread
  // tail.
  if (size != content_size(file)) return false;
  bool same = true;
  std::string have;
  Status read = write_content(file, [&](std::string_view piece) {
    have.resize(piece.size());
    std::size_t got = 0;
    // read may return fewer bytes than asked, so it repeats until the piece is full. End of file
    // or an error leaves got short, which counts as a difference.
    while (got < piece.size()) {
      ssize_t n = ::read(fd, have.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    same = got == piece.size() && std::string_view(have) == piece;
    return same;
  });
  return read && same;
}

// Whether the installed file may stay as it is.
bool keep_installed(const PluginFile& file, const fs::path& target) {
  // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO; the fstat check then
  // rejects whatever isn't a regular file.
  platform::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Matching bytes aren't enough for an owner_only file: mode 0644 leaves 044 after the mask, so
  // the file is rewritten with tight permissions, while 0600 leaves 0 and stays.
  if (same_content(file, fd.get(), size)) return !file.owner_only || (st.st_mode & 077) == 0;
  if (!is_own_plugin(file.name) || file.entry || file.file || size > kOwnPluginReadLimit) return false;
  auto installed = platform::read_file(target);
  if (!installed) return false;
  auto have = radio::parse_version_marker(*installed);
  if (!have) return false;
  auto offered = radio::parse_version_marker(file.bytes);
  // Only a strictly newer installed copy wins over a readable offered version; the same version
  // with different bytes is replaced.
  return !offered || *have > *offered;
}

std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Separators become spaces first, so "Task_Force_Radio" matches "task force" and "ACRE-2" matches
// "acre 2". A text that matches both kinds counts as acre2.
std::optional<RadioMod> radio_mod_kind(const service::ServerMod& mod) {
  std::string text = text::unicode_lower(mod.name + " " + mod.folder);
  for (char& c : text)
    if (c == '-' || c == '_') c = ' ';
  if (text.find("acre2") != std::string::npos || text.find("acre 2") != std::string::npos) return RadioMod::acre2;
  if (text.find("task force") != std::string::npos || text.find("tfar") != std::string::npos) return RadioMod::tfar;
  return std::nullopt;
}

// A known id anywhere in the list outranks names: a mod merely named "TFAR" followed by id
// 751965892 gives acre2 and leaves the first mod out. Known ids come first in the result, which
// matters because install_ts_plugin stops at the first folder that yields files.
std::optional<std::pair<RadioMod, std::vector<service::ServerMod>>> radio_mods_of(
    const std::vector<service::ServerMod>& mods) {
  std::optional<RadioMod> kind;
  for (const auto& m : mods)
    if ((kind = known_id_kind(m.id))) break;
  if (!kind)
    for (const auto& m : mods)
      if ((kind = radio_mod_kind(m))) break;
  if (!kind) return std::nullopt;
  std::vector<service::ServerMod> chosen;
  for (const auto& m : mods)
    if (known_id_kind(m.id) == kind) chosen.push_back(m);
  for (const auto& m : mods)
    if (!known_id_kind(m.id) && radio_mod_kind(m) == kind) chosen.push_back(m);
  return std::make_pair(*kind, std::move(chosen));
}

std::string_view plugin_state_name(PluginState state) {
  switch (state) {
    case PluginState::up_to_date: return "up_to_date";
    case PluginState::installed: return "installed";
    case PluginState::locked: return "locked";
  }
  return "";
}

std::vector<PluginFile> ts_plugin_files(std::span<const unsigned char> own_plugin, const std::string& key) {
  std::vector<PluginFile> files{
      {std::string(kOwnPluginName), std::string(reinterpret_cast<const char*>(own_plugin.data()), own_plugin.size())}};
  // An empty key adds no entry, so a key file installed earlier stays as it is.
  if (!key.empty()) files.push_back({std::string(kKeyFileName), key, true});
  return files;
}

// Files go in one by one without rollback: after an error or locked, earlier ones remain, and a
// later run skips those keep_installed accepts.
Result<PluginState> install_radio_plugin(const std::vector<PluginFile>& files, const fs::path& plugins_dir) {
  std::lock_guard serial(install_lock());
  bool written = false;
  for (const auto& file : files) {
    // Must precede the join, since an absolute name would replace plugins_dir and ".." would climb
    // out of it.
    if (!plain_name(file.name)) return Error("unexpected plugin file name " + file.name);
    fs::path target = plugins_dir / file.name;
    if (keep_installed(file, target)) continue;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(platform::os_error_text(ec.value()));
    // The temporary sits beside its target, as in "x.dll.tavro-tmp", so the rename stays within
    // one directory and replaces the old file in one step.
    fs::path temp = target;
    temp += ".tavro-tmp";
    Status copied = platform::write_synced_with(
        temp, [&](const platform::Writer& write) { return write_content(file, write); },
        file.owner_only ? platform::FileAccess::owner_only : platform::FileAccess::shared);
    if (!copied) {
      ::unlink(temp.c_str());
      return std::move(copied).error();
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      // Saved before unlink, which may overwrite errno.
      int err = errno;
      ::unlink(temp.c_str());
      // A refused rename is a state, not an error, so callers must look for locked themselves.
      if (err == EACCES || err == EPERM) return PluginState::locked;
      return Error("copying " + target.string(), Error(platform::os_error_text(err)));
    }
    written = true;
  }
  return written ? PluginState::installed : PluginState::up_to_date;
}

// A configured path that fails the check is passed over silently in favour of discovery.
std::optional<fs::path> plugin_client(const core::Settings& settings, const TsDirs& dirs) {
  if (settings.teamspeak_exe && check_teamspeak_exe(*settings.teamspeak_exe).ok())
    return fs::path(*settings.teamspeak_exe);
  return find_teamspeak(dirs);
}

Status write_plugin_key(const core::Settings& settings) {
  if (settings.radio_plugin_key.empty()) return {};
  TsDirs dirs = teamspeak_install_dirs(settings.arma_exe);
  auto plugins = ts_plugins_dir(plugin_client(settings, dirs), dirs);
  // The key is written only beside an already installed plugin; otherwise there is nothing to do
  // and that counts as success.
  if (!plugins || !platform::is_existing_file(*plugins / kOwnPluginName)) return {};
  const fs::path key_file = *plugins / kKeyFileName;
  auto written = install_radio_plugin({{std::string(kKeyFileName), settings.radio_plugin_key, true}}, *plugins);
  if (!written) return written.error().context("writing " + key_file.string());
  if (*written == PluginState::locked) return Error("writing " + key_file.string(), Error("access denied"));
  return {};
}

// The status is filled in step by step, so an early return still carries what was found up to
// then.
RadioPluginStatus install_ts_plugin(const core::Settings& settings, const service::Server& server,
                                    std::span<const unsigned char> own_plugin) {
  RadioPluginStatus status;
  auto radio = radio_mods_of(server.mods);
  if (!radio) return status;
  const auto& [kind, mods] = *radio;
  status.radio = std::string(radio_mod_name(kind));

  TsDirs dirs = teamspeak_install_dirs(settings.arma_exe);
  std::optional<fs::path> client = plugin_client(settings, dirs);
  if (client) status.teamspeak = client->string();

  std::vector<fs::path> search = core::extra_mod_dirs(settings.linked_mod_dirs, game::steam_workshop_dirs());
  std::optional<fs::path> mods_dir;
  if (settings.mods_dir) mods_dir = fs::path(*settings.mods_dir);
  std::optional<fs::path> chosen;
  std::optional<std::string> pending;
  std::vector<PluginFile> files;
  // The first folder with plugin files wins. Until then chosen holds the first folder that
  // resolved, so mod_path can be reported even when none has any.
  for (const auto& mod : mods) {
    auto folder = game::resolve_mod_dir(mods_dir, search, mod.id, mod.folder);
    if (!folder) continue;
    auto found = install_radio_mod_plugins(kind, *folder);
    if (!found) {
      // Reported only if no later folder supplies files.
      pending = found.error().to_string();
      if (!chosen) chosen = *folder;
      continue;
    }
    if (found->empty()) {
      if (!chosen) chosen = *folder;
      continue;
    }
    chosen = *folder;
    files = std::move(*found);
    break;
  }
  if (chosen) status.mod_path = chosen->string();
  // A missing client or mod folder alone sets no error; the empty field shows it.
  if (!client || !chosen) {
    status.error = pending;
    return status;
  }
  if (files.empty()) {
    status.error = pending ? *pending : "couldn't find the TeamSpeak plugin in the radio mod's folder";
    return status;
  }
  // Appended after the empty check, so our own files can't hide a mod folder that lacks its
  // plugin.
  if (kind == RadioMod::acre2)
    for (auto& f : ts_plugin_files(own_plugin, settings.radio_plugin_key)) files.push_back(std::move(f));

  auto plugins = ts_plugins_dir(client, dirs);
  if (!plugins) {
    status.error = "couldn't find TeamSpeak's settings folder";
    return status;
  }
  auto installed = install_radio_plugin(files, *plugins);
  if (!installed) {
    status.error = "installing the TeamSpeak plugin: " + installed.error().to_string();
    return status;
  }
  status.plugin = std::string(plugin_state_name(*installed));
  return status;
}

}  // namespace tavro::teamspeak
