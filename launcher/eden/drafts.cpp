#include "launcher/eden/drafts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "launcher/eden/review_store.h"
#include "launcher/eden/zip.h"
#include "common/text/encoding.h"
#include "launcher/platform/files.h"

namespace tavro::eden {

namespace fs = std::filesystem;

namespace {

Error system_error(const std::error_code& ec) { return Error(platform::os_error_text(ec.value())); }

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Skips one component at `i` (up to the next separator).
std::size_t skip_component(std::string_view s, std::size_t i, bool (*sep)(char)) {
  while (i < s.size() && !sep(s[i])) ++i;
  return i;
}

bool is_backslash(char c) { return c == '\\'; }

// Where the path's leading prefix (drive, share, device or verbatim path)
// ends, and whether only "\" separates what follows.
std::size_t prefix_end(std::string_view name, bool& verbatim) {
  verbatim = false;
  if (name.starts_with("\\\\?\\")) {
    verbatim = true;
    std::string_view rest = name.substr(4);
    if (rest.starts_with("UNC\\")) {
      std::size_t i = skip_component(name, 8, is_backslash);  // server
      if (i < name.size()) i = skip_component(name, i + 1, is_backslash);  // share
      return i;
    }
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') return 6;
    return skip_component(name, 4, is_backslash);
  }
  if (name.starts_with("\\\\.\\")) return skip_component(name, 4, is_separator);
  if (name.starts_with("\\\\")) {
    std::size_t i = skip_component(name, 2, is_separator);  // server
    if (i < name.size()) i = skip_component(name, i + 1, is_separator);  // share
    return i;
  }
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return 2;
  return 0;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  // The target tree is new, so nothing in it should be a link; never follow one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(platform::os_error_text(errno));
  if (auto written = platform::write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return Error(platform::os_error_text(errno));
  return {};
}

// A new, empty backup folder "<folder>-<seconds>" (with "-2", "-3"... when
// an earlier backup of the same second took the name).
Result<fs::path> make_backup_folder(const fs::path& backups, const std::string& folder, std::int64_t seconds) {
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return system_error(ec);
  const std::string stem = folder + "-" + std::to_string(seconds < 0 ? 0 : seconds);
  for (int n = 1;; ++n) {
    fs::path candidate = backups / (n == 1 ? stem : stem + "-" + std::to_string(n));
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) return system_error(ec);
  }
}

const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::vector<std::string>> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  bool verbatim = false;
  std::size_t i = prefix_end(name, verbatim);
  bool (*sep)(char) = verbatim ? is_backslash : is_separator;
  std::vector<std::string> kept;
  while (i < name.size()) {
    if (sep(name[i])) {
      ++i;
      continue;
    }
    std::size_t j = skip_component(name, i, sep);
    std::string_view part = name.substr(i, j - i);
    i = j;
    if (part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    if (part.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    kept.emplace_back(part);
  }
  return kept;
}

Result<std::vector<DraftFile>> read_draft(std::string archive, std::string_view folder, std::uint64_t limit) {
  auto opened = ZipReader::open(std::move(archive));
  if (!opened) return Error("the draft isn't a valid zip", opened.error());
  const ZipReader& zip = **opened;

  // A name listed more than once counts once, at its first place, with the
  // content of its last occurrence.
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  std::map<std::string, std::size_t, std::less<>> place;
  for (std::uint64_t i = 0; i < zip.count(); ++i) {
    TAVRO_TRY(ZipEntryInfo info, zip.info(i));
    auto [it, fresh] = place.emplace(info.name, entries.size());
    if (fresh)
      entries.emplace_back(std::move(info.name), i);
    else
      entries[it->second].second = i;
  }

  std::vector<DraftFile> files;
  std::uint64_t total = 0;
  for (const auto& [name, index] : entries) {
    TAVRO_TRY(ZipEntryInfo info, zip.info(index));
    if (info.encrypted || (info.method != 0 && info.method != 8)) return zip.read(index).error();
    auto path = safe_entry_path(name);
    if (!path) return Error("the draft has an unsafe path: " + name);
    if (info.symlink) return Error("the draft has a symbolic link: " + name);
    if (!path->empty() && path->front() == folder) path->erase(path->begin());
    if (!name.empty() && is_separator(name.back())) continue;  // a folder entry
    if (path->empty()) continue;
    if (info.size > limit - total) return Error("the draft is larger than " + std::to_string(limit >> 20) + " MB");
    total += info.size;
    TAVRO_TRY(std::string data, zip.read(index));
    files.push_back({std::move(*path), std::move(data)});
  }

  std::set<std::vector<std::string>> file_paths;
  for (const auto& f : files) file_paths.insert(f.path);
  for (const auto& f : files) {
    for (std::size_t n = 1; n < f.path.size(); ++n) {
      std::vector<std::string> parent(f.path.begin(), f.path.begin() + static_cast<std::ptrdiff_t>(n));
      if (file_paths.count(parent)) return Error("the draft has both a file and a folder named " + joined(parent));
    }
  }
  return files;
}

Result<std::string> decode_base64(std::string_view text) {
  auto fail = [](const std::string& why) { return Error("the zip isn't valid base64: " + why); };
  if (text.size() % 4 != 0) return fail("its length isn't a multiple of four");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    bool ok = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (ok) continue;
    if (c == '=') return fail("padding before the end (offset " + std::to_string(i) + ")");
    return fail("invalid character at offset " + std::to_string(i));
  }
  auto decoded = text::base64_decode(text);
  if (!decoded) return fail("the last character has bits set that carry no data");
  return std::move(*decoded);
}

Status copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return system_error(ec);
  fs::directory_iterator it(from, ec);
  if (ec) return system_error(ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return system_error(ec);
    const fs::path dest = to / it->path().filename();
    auto kind = it->symlink_status(ec);
    if (ec) return system_error(ec);
    if (fs::is_symlink(kind)) {
      fs::copy_symlink(it->path(), dest, ec);
    } else if (fs::is_directory(kind)) {
      TAVRO_CHECK(copy_dir_all(it->path(), dest));
    } else {
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return system_error(ec);
  }
  if (ec) return system_error(ec);
  return {};
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<Json> install_draft(EdenHost& host, const Json& args, const SecondsClock& now) {
  const Json* folder_value = member(args, "folder");
  if (!folder_value || !folder_value->is_string()) return Error("no folder");
  const std::string folder = folder_value->get<std::string>();
  // A NUL would end the name where the system reads it, and every path below
  // it would name the folder of the part before it.
  if (folder.empty() || folder.front() == '.' ||
      folder.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return Error(folder + " isn't a scenario folder name");
  const Json* zip_value = member(args, "zip");
  if (!zip_value || !zip_value->is_string()) return Error("no zip");
  TAVRO_TRY(std::string archive, decode_base64(zip_value->get_ref<const std::string&>()));

  auto dirs = host.missions_dirs();
  if (dirs.empty())
    return Error("couldn't find your Arma 3 profile's missions folder; choose a profile in the launcher's settings");
  const fs::path target = dirs.front() / folder;

  // Everything is read and checked before the old scenario is touched.
  TAVRO_TRY(std::vector<DraftFile> files, read_draft(std::move(archive), folder));

  Json previous_kept_at = nullptr;
  std::error_code ec;
  // Something stands at the target when its metadata (links followed) can be read.
  auto standing = fs::status(target, ec);
  if (!ec && fs::exists(standing)) {
    TAVRO_TRY(fs::path backup, make_backup_folder(host.backups_dir(), folder, now()));
    TAVRO_CHECK(copy_dir_all(target, backup));
    fs::remove_all(target, ec);
    if (ec) return Error("replacing " + target.string(), system_error(ec));
    previous_kept_at = backup.string();
  }

  std::int32_t count = 0;
  for (const auto& file : files) {
    fs::path path = target;
    for (const auto& name : file.path) path /= name;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return system_error(ec);
    TAVRO_CHECK(write_whole_file(path, file.data));
    ++count;
  }

  const Json* review = member(args, "review");
  bool with_review = review && review->is_object();
  TAVRO_CHECK(save_review(host, folder, with_review ? std::optional<Json>(*review) : std::nullopt));

  Json answer = Json::object();
  answer["files"] = count;
  answer["path"] = target.string();
  answer["previous_kept_at"] = std::move(previous_kept_at);
  answer["review"] = with_review;
  return answer;
}

}  // namespace tavro::eden
