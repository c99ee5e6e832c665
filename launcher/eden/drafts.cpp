#include "launcher/eden/drafts.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "launcher/eden/review_store.h"
#include "launcher/eden/zip.h"
#include "common/text/encoding.h"
#include "common/text/text.h"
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

// Writes one file of the draft below the draft's folder, held open as
// `folder`, making its folders as needed. The folder is new, so nothing in
// it should be a link; never follow one.
Status write_entry(const ZipReader& zip, const DraftFile& file, int folder) {
  platform::UniqueFd level;
  int at = folder;
  for (std::size_t i = 0; i + 1 < file.path.size(); ++i) {
    const char* name = file.path[i].c_str();
    if (::mkdirat(at, name, 0755) != 0 && errno != EEXIST) return Error(platform::os_error_text(errno));
    platform::UniqueFd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return Error(platform::os_error_text(errno));
    level = std::move(next);
    at = level.get();
  }
  platform::UniqueFd fd(
      ::openat(at, file.path.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.ok()) return Error(platform::os_error_text(errno));
  TAVRO_CHECK(zip.read(file.entry, [&](std::string_view piece) { return platform::write_all(fd.get(), piece); }));
  return fd.close();
}

std::string hex_number(std::uint64_t n) {
  char digits[16];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, n, 16).ptr);
}

// The random part of a side folder's name: 8 lowercase hexadecimal digits.
constexpr std::size_t kRandomDigits = 8;

// A name in `parent` that no scenario can have (it starts with a dot), for
// a draft being written or a scenario on its way out.
fs::path side_name(const fs::path& parent, std::string_view purpose) {
  return parent / (".tavro-" + std::string(purpose) + "-" + text::hex_lower(text::random_bytes(kRandomDigits / 2)));
}

// A new, empty folder of such a name.
Result<fs::path> make_side_folder(const fs::path& parent, std::string_view purpose) {
  for (;;) {
    fs::path candidate = side_name(parent, purpose);
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return Error(platform::os_error_text(errno));
  }
}

// Renames `from` to `to` unless something stands there: 0, EEXIST when
// something does, or the system's errno.
int rename_to_free(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system that cannot refuse to replace: a name that is free now
  // will do, as installs take turns and nothing else makes these names.
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Swaps two names in one step; 0 or the system's errno.
int exchange_names(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// The file system (FAT, NTFS through FUSE, some network shares) or the
// kernel cannot swap two names in one step.
bool exchange_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Removes a folder of the launcher's own making; what it held is worth
// nothing, so a failure to remove it is not the player's concern.
void discard(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

Error rename_error(int err) { return Error(platform::os_error_text(err)); }

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MB";
  return std::to_string(bytes) + " bytes";
}

// Backup folders are named "<folder>-<seconds>", then "-2", "-3"... when an
// earlier backup of the same second took the name.
fs::path backup_name(const fs::path& backups, const std::string& folder, std::int64_t seconds, int n) {
  const std::string stem = folder + "-" + std::to_string(seconds < 0 ? 0 : seconds);
  return backups / (n == 1 ? stem : stem + "-" + std::to_string(n));
}

// Renames `from` to the first free backup name of `folder`; 0 or the errno.
int rename_to_backup(const fs::path& from, const fs::path& backups, const std::string& folder, std::int64_t seconds,
                     fs::path& named) {
  for (int n = 1;; ++n) {
    named = backup_name(backups, folder, seconds, n);
    const int err = rename_to_free(from, named);
    if (err != EEXIST) return err;
  }
}

using StepHook = std::function<void()>;
// Whether what stands at a path is still the scenario an install moved aside.
using Identity = std::function<bool(const fs::path&)>;

// Moves the scenario at `aside` into a new backup folder of `folder`: a
// folder by rename; a link to a folder, or a folder the rename can't reach
// (backups on another file system), as a copy, made in a side folder of the
// backups and named only when whole, so no backup is ever half there. A
// copy that fails is removed. After a copy, `aside` stays. With `still`,
// what was moved or copied must still be that scenario: another program
// that swapped its own in just before the move gets it back at `aside`
// (never kept as a backup), and the move fails. `moved` hears the backup's
// name right after a rename, before that look.
Result<fs::path> move_to_backups(const fs::path& aside, const fs::path& backups, const std::string& folder,
                                 std::int64_t seconds, const StepHook& step, const Identity& still = {},
                                 const std::function<void(const fs::path&)>& moved = {}) {
  const Error swapped("the scenario was swapped while it was backed up");
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return system_error(ec);
  fs::path named;
  if (fs::is_directory(fs::symlink_status(aside, ec)) && rename_to_backup(aside, backups, folder, seconds, named) == 0) {
    if (moved) moved(named);
    step();
    if (still && !still(named)) {
      if (rename_to_free(named, aside) == 0) step();
      return swapped;
    }
    return named;
  }
  TAVRO_TRY(fs::path copy, make_side_folder(backups, "copy"));
  step();
  Status copied = copy_dir_all(aside, copy);
  if (copied && still && !still(aside)) copied = swapped;
  if (copied) {
    step();
    const int err = rename_to_backup(copy, backups, folder, seconds, named);
    if (err == 0) {
      step();
      return named;
    }
    copied = rename_error(err);
  }
  discard(copy);
  step();
  return copied.error();
}

// A scenario that steps aside for a draft waits, under its own name, in a
// holder folder beside it: ".tavro-old-<inode>-<8 hex digits>", with the
// inode number (hexadecimal) of the draft's folder. Whoever finds a holder
// after a crash knows the scenario's name, and knows it is the draft when
// it is the folder of that inode: the draft moves into the holder just
// before the two swap places.
constexpr std::string_view kDraftPrefix = ".tavro-draft-";
constexpr std::string_view kHolderPrefix = ".tavro-old-";
constexpr std::string_view kCopyPrefix = ".tavro-copy-";

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_random_part(std::string_view text) { return text.size() == kRandomDigits && is_lower_hex(text); }

// Whether `name` is exactly `prefix` and a random part: the tidying touches
// only folders of the names the launcher makes, never a player's folder of
// a near name (".tavro-draft-mine").
bool is_side_name(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && is_random_part(name.substr(prefix.size()));
}

// The inode of the draft a holder's name records (written as hex_number
// writes it: lowercase, no leading zero); none for any other name, among
// them the side folders of launchers that made no holders.
std::optional<ino_t> holder_draft(std::string_view name) {
  if (!name.starts_with(kHolderPrefix)) return std::nullopt;
  name.remove_prefix(kHolderPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !is_random_part(name.substr(dash + 1))) return std::nullopt;
  const std::string_view digits = name.substr(0, dash);
  if (digits.empty() || digits.size() > 2 * sizeof(ino_t) || !is_lower_hex(digits) ||
      (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  ino_t inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

// Whether what stands at a path is the one of `known` (the same device and
// inode, a link as itself).
Identity same_as(const struct stat& known) {
  return [known](const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == known.st_dev && st.st_ino == known.st_ino;
  };
}

// The draft folders installs made, known by their device, inode and birth
// time, so that the tidying removes only those: a folder, link or file
// another program put at a draft's side name (or that an install gave that
// name, never to remove it) is never taken for one. The birth time tells a
// folder that was given the inode number of a removed one (a missions
// folder made anew, a draft in place later removed) from it. Kept in
// "eden-drafts.txt" beside the backups folder, a line a draft: the missions
// folder's three numbers, then the draft folder's, in decimal. An install
// notes its draft as soon as the folder is made; the tidying forgets what
// no longer stands at a draft's side name.
struct FolderId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t born = 0;  // nanoseconds since 1970; 0 where the file system doesn't keep it
  bool operator==(const FolderId&) const = default;
};

// What stands at `path` in `at` (a link as itself; with AT_EMPTY_PATH, the
// open folder `at`), when it is a folder.
std::optional<FolderId> folder_id(int at, const char* path, int flags = 0) {
  struct statx sx{};
  if (::statx(at, path, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0 ||
      !S_ISDIR(sx.stx_mode))
    return std::nullopt;
  FolderId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, 0};
  if (sx.stx_mask & STATX_BTIME)
    id.born = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  return id;
}
std::optional<FolderId> folder_id(const fs::path& path) { return folder_id(AT_FDCWD, path.c_str()); }

struct MadeDraft {
  FolderId missions;
  FolderId draft;
  bool operator==(const MadeDraft&) const = default;
};

fs::path drafts_record(const fs::path& backups) { return backups.parent_path() / "eden-drafts.txt"; }

std::vector<MadeDraft> read_made_drafts(const fs::path& record) {
  std::vector<MadeDraft> out;
  auto text = platform::read_file(record);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::uint64_t n[6] = {};
    const char* at = line.data();
    const char* end = line.data() + line.size();
    bool read = true;
    for (int i = 0; i < 6 && read; ++i) {
      if (i > 0) read = at < end && *at++ == ' ';
      if (read) {
        auto [next, ec] = std::from_chars(at, end, n[i]);
        read = ec == std::errc() && next != at;
        at = next;
      }
    }
    if (read && at == end) out.push_back({{n[0], n[1], n[2]}, {n[3], n[4], n[5]}});
  }
  return out;
}

Status write_made_drafts(const fs::path& record, const std::vector<MadeDraft>& drafts) {
  auto numbers = [](const FolderId& id) {
    return std::to_string(id.dev) + ' ' + std::to_string(id.ino) + ' ' + std::to_string(id.born);
  };
  std::string text;
  for (const auto& d : drafts) text += numbers(d.missions) + ' ' + numbers(d.draft) + '\n';
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  return platform::replace_file(record, fs::path(record) += ".tmp", text);
}

// Notes the draft folder just made in `missions`, open as `folder`. Where
// the note can't be written the install goes on: a folder a crash then
// leaves stays, never taken for another's.
void note_made_draft(const fs::path& backups, const fs::path& missions, int folder) {
  const auto parent = folder_id(missions);
  const auto made = folder_id(folder, "", AT_EMPTY_PATH);
  if (!parent || !made) return;
  const fs::path record = drafts_record(backups);
  std::vector<MadeDraft> drafts = read_made_drafts(record);
  drafts.push_back({*parent, *made});
  (void)write_made_drafts(record, drafts);
}

// Empties a holder whose scenario has gone elsewhere (or was the draft).
// Only what `worthless` knows (the draft, or the original of a backup copy)
// is removed: it is first renamed to a dot name, which marks it as
// worthless, so a removal cut short never leaves part of a scenario under
// its name, and looked at again there. Anything else (another program's
// folder, link or file) is moved to `keep_at` when that is given and free,
// and never removed; the holder goes only when nothing else is left in it.
void drop_holder(const fs::path& holder, const fs::path& aside, const StepHook& step, const Identity& worthless,
                 const fs::path& keep_at = {}) {
  const fs::path discarded = holder / ".discarded";
  auto keep = [&](const fs::path& at) {
    if (!keep_at.empty() && rename_to_free(at, keep_at) == 0) step();
  };
  std::error_code ec;
  if (fs::exists(fs::symlink_status(discarded, ec))) {  // a removal cut short
    discard(discarded);
    step();
  }
  if (fs::exists(fs::symlink_status(aside, ec))) {
    if (!worthless(aside)) {
      keep(aside);
    } else if (::rename(aside.c_str(), discarded.c_str()) == 0) {
      step();
      if (worthless(discarded)) {
        discard(discarded);
        step();
      } else {
        keep(discarded);
      }
    }
  }
  if (::rmdir(holder.c_str()) == 0) step();
}

// The tries of one install for its turn: each lock is tried and tried
// again after a pause, all of them together for at most kTurnWait, so a
// holder that is alive but never lets go (stopped, or hung on its disk)
// costs a later install a failure, not a wait without end.
class TurnWait {
 public:
  explicit TurnWait(const DiskSteps& disk) : disk_(disk) {}

  // Tries until `taken` holds; false once the install has waited its bound.
  template <class Try>
  bool until(Try taken) {
    while (!taken()) {
      if (waited_ >= kTurnWait) return false;
      if (!told_ && disk_.waiting) disk_.waiting();
      told_ = true;
      if (disk_.pause)
        disk_.pause(kTurnRetry);
      else
        std::this_thread::sleep_for(kTurnRetry);
      waited_ += kTurnRetry;
    }
    return true;
  }

  // An exclusive lock of the open file or folder, kept until the descriptor
  // closes. Where the file system has no such locks (or the descriptor could
  // not be opened), the install goes on without: the checks around the swap
  // still keep a changed draft out. False when another holder kept it for
  // the whole bound.
  bool lock(platform::UniqueFd& fd) {
    return until([&] {
      if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK || errno == EINTR) return false;
      fd = platform::UniqueFd();
      return true;
    });
  }

 private:
  const DiskSteps& disk_;
  std::chrono::milliseconds waited_{0};
  bool told_ = false;
};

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

Result<Draft> read_draft(std::string archive, std::string_view folder, std::uint64_t limit) {
  auto opened = ZipReader::open(std::move(archive));
  if (!opened) return Error("the draft isn't a valid zip", opened.error());
  Draft draft{std::move(*opened), {}};
  const auto& entries = draft.zip.entries();

  // A name listed more than once counts once, at its first place, with the
  // content of its last occurrence.
  std::vector<std::size_t> order;
  std::map<std::string_view, std::size_t, std::less<>> place;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto [it, fresh] = place.emplace(entries[i].name, order.size());
    if (fresh)
      order.push_back(i);
    else
      order[it->second] = i;
  }

  std::uint64_t total = 0;
  for (std::size_t index : order) {
    const ZipEntryInfo& info = entries[index];
    const std::string& name = info.name;
    if (info.encrypted || (info.method != 0 && info.method != 8)) return draft.zip.read(index).error();
    auto path = safe_entry_path(name);
    if (!path) return Error("the draft has an unsafe path: " + name);
    if (info.symlink) return Error("the draft has a symbolic link: " + name);
    if (!path->empty() && path->front() == folder) path->erase(path->begin());
    if (!name.empty() && is_separator(name.back())) continue;  // a folder entry
    if (path->empty()) continue;
    if (info.size > limit - total) return Error("the draft is larger than " + size_text(limit));
    total += info.size;
    draft.files.push_back({std::move(*path), index, info.size});
  }

  std::set<std::vector<std::string>> file_paths;
  for (const auto& f : draft.files) file_paths.insert(f.path);
  for (const auto& f : draft.files) {
    for (std::size_t n = 1; n < f.path.size(); ++n) {
      std::vector<std::string> parent(f.path.begin(), f.path.begin() + static_cast<std::ptrdiff_t>(n));
      if (file_paths.count(parent)) return Error("the draft has both a file and a folder named " + joined(parent));
    }
  }
  return draft;
}

Result<PlacedDraft> place_draft(const Draft& draft, const fs::path& target, const fs::path& backups,
                                std::int64_t seconds, const DiskSteps& disk) {
  const StepHook step = [&] {
    if (disk.changed) disk.changed();
  };
  const fs::path missions = target.parent_path();
  std::error_code ec;
  fs::create_directories(missions, ec);
  if (ec) return system_error(ec);
  // Written beside the target, the draft's paths are no longer than they
  // will be in place; one the system could never open there fails now.
  for (const auto& file : draft.files) {
    fs::path path = target;
    for (const auto& name : file.path) path /= name;
    if (path.native().size() >= PATH_MAX) return Error(platform::os_error_text(ENAMETOOLONG));
  }

  TAVRO_TRY(fs::path written, make_side_folder(missions, "draft"));
  // The draft's folder is held open and its files are written through it:
  // should another program remove the folder by its name, no file goes
  // into a folder of that name made again.
  platform::UniqueFd folder(::open(written.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat made{};
  if (!folder.ok() || ::fstat(folder.get(), &made) != 0) {
    const int err = errno;
    discard(written);
    return Error(platform::os_error_text(err));
  }
  note_made_draft(backups, missions, folder.get());
  step();
  // Whether the folder at `path` is still the one this install made.
  auto ours = [&](const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == made.st_dev &&
           st.st_ino == made.st_ino;
  };
  const Error removed("another program removed the draft's folder while the draft was written");
  const Error replaced("another program replaced the draft's folder while the draft was put in place");
  // A failure before the draft has moved: its folder goes, unless it is no
  // longer this install's.
  auto drop_draft = [&](Error e) {
    if (ours(written)) discard(written);
    return e;
  };
  PlacedDraft placed;
  for (const auto& file : draft.files) {
    if (Status st = write_entry(draft.zip, file, folder.get()); !st)
      return drop_draft(ours(written) ? st.error() : removed);
    step();
    ++placed.files;
  }
  const bool has_files = !draft.files.empty();
  // Only the folder this install made, holding every file it wrote, takes
  // the scenario's place.
  if (has_files) {
    if (!ours(written)) return drop_draft(removed);
    for (const auto& file : draft.files) {
      struct stat st{};
      if (::fstatat(folder.get(), joined(file.path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return drop_draft(Error("another program removed " + joined(file.path) +
                                " from the draft's folder while the draft was written"));
    }
  }
  // A rename moves whatever stands at a name, and another program may have
  // put a folder of its own at the draft's name since the look above: after
  // each move of the draft, the folder now at its new name must be this
  // install's, else the moves are undone and the install fails.
  auto moving = [&](const fs::path& from) {
    if (disk.moving) disk.moving(from);
  };
  // A folder another program put in the draft's place is given back the
  // draft's side name, never removed; the tidying of the next install
  // clears it.
  auto give_back = [&](const fs::path& at) {
    std::error_code ec;
    if (ours(at) || !fs::exists(fs::symlink_status(at, ec))) return true;
    if (rename_to_free(at, written) != 0) return false;
    step();
    return true;
  };

  // Something stands at the target when its metadata (links followed) can
  // be read; otherwise the draft just moves in (a draft without files leaves
  // no scenario folder).
  auto standing = fs::status(target, ec);
  if (ec || !fs::exists(standing)) {
    if (!has_files) {
      discard(written);
      step();
      return placed;
    }
    moving(written);
    if (::rename(written.c_str(), target.c_str()) != 0) return drop_draft(rename_error(errno));
    step();
    if (!ours(target)) {
      give_back(target);
      return replaced;
    }
    return placed;
  }

  const std::string replacing = "replacing " + target.string();
  // The old scenario is known by its device and inode (a link as itself)
  // from before anything moves: whatever another program puts at its name
  // or in its holder later is never taken for it.
  struct stat old_scenario{};
  if (::lstat(target.c_str(), &old_scenario) != 0) {
    const int err = errno;
    discard(written);
    return Error(replacing, rename_error(err));
  }
  const Identity is_old = same_as(old_scenario);
  auto holder = make_side_folder(missions, "old-" + hex_number(made.st_ino));
  if (!holder) {
    discard(written);
    return Error(replacing, holder.error());
  }
  step();
  const fs::path aside = *holder / target.filename();
  // A failure before the old scenario has left its place: the holder holds
  // nothing, the draft, or a folder another program put in its place, which
  // is given back.
  auto give_up = [&](Error e) {
    if (ours(written)) discard(written);
    if (give_back(aside)) drop_holder(*holder, aside, step, ours, written);
    return e;
  };
  auto fail = [&](int err) { return give_up(Error(replacing, rename_error(err))); };
  if (!has_files) {
    discard(written);
    step();
  }

  // The old scenario is looked for in the holder right after it moves in
  // and before each move out of it, and at its new name after each move:
  // another program may have taken it and put something of its own there,
  // which is never backed up, put in the scenario's place or removed.
  auto moving_old = [&](bool looked) {
    if (disk.moving_old) disk.moving_old(aside, looked);
  };
  const std::function<void(const fs::path&)> moved_old = [&](const fs::path& to) {
    if (disk.moved_old) disk.moved_old(to);
  };
  const Error old_replaced("another program replaced the old scenario's folder while the draft was put in place");
  // The old scenario is gone from the holder: the install fails, keeping
  // whatever scenario now stands at the target (the draft, when it moved
  // in), and what another program put in the holder is given the draft's
  // side name, as a folder swapped in for the draft is; the holder goes
  // only when empty.
  auto old_taken = [&] {
    if (ours(written)) discard(written);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) {
      if (rename_to_free(aside, written) != 0) return old_replaced;  // the holder keeps it
      step();
    }
    if (::rmdir(holder->c_str()) == 0) step();
    return old_replaced;
  };

  // The draft and the old scenario swap places in one step where the file
  // system can: the target is never without a scenario. Elsewhere the old
  // scenario steps aside first and the draft follows it in.
  bool exchanged = false;
  if (has_files) {
    moving(written);
    if (::rename(written.c_str(), aside.c_str()) != 0) return fail(errno);
    step();
    if (!ours(aside)) return give_up(replaced);
    moving(aside);
    const int err = disk.exchange ? disk.exchange(aside, target) : exchange_names(aside, target);
    if (err == 0) {
      moved_old(aside);
      step();
      if (!ours(target)) {
        // The old scenario comes back from the holder in one step.
        if (exchange_names(aside, target) != 0) return replaced;  // the holder keeps it for the tidying
        step();
        return give_up(replaced);
      }
      exchanged = true;
      if (!is_old(aside)) return old_taken();
    } else {
      moving(aside);
      if (::rename(aside.c_str(), written.c_str()) != 0) return fail(errno);
      step();
      if (!ours(written)) return give_up(replaced);
      if (!exchange_refused(err)) return fail(err);
    }
  }
  // Puts the old scenario back in its place after a failure, the draft
  // (when it took the place) going back aside first. Should that fail, the
  // holder keeps the old scenario for the tidying. What stands at the
  // target afterwards must be the old scenario; else what was moved is
  // moved back and the old scenario counts as taken.
  auto put_back = [&](Error e) {
    moving_old(false);
    if (!is_old(aside)) return old_taken();
    moving_old(true);
    bool back = false;
    if (exchanged) {
      back = exchange_names(aside, target) == 0;
      if (back) {
        moved_old(target);
        step();
        if (!is_old(target)) {
          if (exchange_names(aside, target) == 0) step();
          return old_taken();
        }
      } else if (!is_old(aside)) {
        return old_taken();  // gone since the look
      }
    } else {
      const bool draft_out = has_files && ::rename(target.c_str(), written.c_str()) == 0;
      if (draft_out) step();
      back = ::rename(aside.c_str(), target.c_str()) == 0;
      if (back) {
        moved_old(target);
        step();
      }
      if (back ? !is_old(target) : !is_old(aside)) {
        // Another program's, moved in, or the old scenario gone since the
        // look: what was moved goes back, the draft to its place.
        if (back && ::rename(target.c_str(), aside.c_str()) == 0) step();
        if (draft_out && ::rename(written.c_str(), target.c_str()) == 0) step();
        return old_taken();
      }
    }
    if (back) return give_up(std::move(e));
    if (ours(written)) discard(written);
    return e;
  };
  if (!exchanged) {
    if (::rename(target.c_str(), aside.c_str()) != 0) return fail(errno);
    moved_old(aside);
    step();
    if (!is_old(aside)) {
      // What stepped aside is not the old scenario: the draft takes the
      // place it left, as it would have after a swap in one step, so that
      // the holder's content can have the draft's side name.
      if (has_files) {
        moving(written);
        if (rename_to_free(written, target) == 0) {
          step();
          give_back(target);
        }
      }
      return old_taken();
    }
    if (has_files) {
      moving(written);
      if (::rename(written.c_str(), target.c_str()) != 0) return put_back(Error(replacing, rename_error(errno)));
      step();
      if (!ours(target)) return put_back(replaced);
    }
  }

  moving_old(false);
  if (!is_old(aside)) return old_taken();
  moving_old(true);
  auto backup = move_to_backups(aside, backups, target.filename().string(), seconds, step, is_old, moved_old);
  if (!backup) return put_back(backup.error());
  placed.previous_kept_at = *backup;
  drop_holder(*holder, aside, step, is_old, written);  // empty, or a copy's original
  return placed;
}

void tidy_missions_folder(const fs::path& missions, const fs::path& backups, std::int64_t seconds,
                          const DiskSteps& disk) {
  const StepHook step = [&] {
    if (disk.changed) disk.changed();
  };
  // The side folders, listed before any is moved.
  auto side_folders = [](const fs::path& parent, auto ours) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
      if (ours(it->path().filename().string())) found.push_back(it->path());
    return found;
  };
  // Backup copies that were cut short; their originals are still aside.
  auto is_copy = [](const std::string& n) { return is_side_name(n, kCopyPrefix); };
  for (const fs::path& copy : side_folders(backups, is_copy)) {
    discard(copy);
    step();
  }
  // The drafts this launcher's installs made in this folder.
  const fs::path record = drafts_record(backups);
  const std::vector<MadeDraft> noted = read_made_drafts(record);
  const auto here = folder_id(missions);
  auto made_here = [&](const std::optional<FolderId>& id) {
    return here && id && std::find(noted.begin(), noted.end(), MadeDraft{*here, *id}) != noted.end();
  };
  std::error_code ec;
  for (const fs::path& folder : side_folders(missions, [](const std::string& n) {
         return is_side_name(n, kDraftPrefix) || holder_draft(n).has_value();
       })) {
    const auto drafted = holder_draft(folder.filename().string());
    if (!drafted) {
      // A draft that never took its place goes; whatever else stands at
      // such a name is another program's. It is first moved to a new side
      // name and looked at there, so nothing swapped in meanwhile is removed.
      const auto draft = folder_id(folder);
      if (!made_here(draft)) continue;
      if (disk.moving) disk.moving(folder);
      const fs::path away = side_name(missions, "draft");
      if (rename_to_free(folder, away) != 0) continue;
      step();
      if (folder_id(away) == draft) {
        discard(away);
        step();
      }
      continue;
    }
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    std::vector<std::string> scenarios;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with('.')) scenarios.push_back(std::move(name));
    }
    if (ec || scenarios.size() > 1) continue;  // not a holder this launcher made
    if (scenarios.empty()) {
      discard(folder);
      step();
      continue;
    }
    const std::string& name = scenarios.front();
    const fs::path aside = folder / name;
    struct stat st{};
    if (::lstat(aside.c_str(), &st) != 0) continue;
    const Identity found = same_as(st);
    if (st.st_ino != *drafted) {
      // The old scenario: back in its place when that is free, else to the
      // backups, as the install would have done.
      const int err = rename_to_free(aside, missions / name);
      if (err == 0)
        step();
      else if (err != EEXIST || !move_to_backups(aside, backups, name, seconds, step))
        continue;  // kept for the next time
    }
    drop_holder(folder, aside, step, found);
  }
  // The notes of this folder's drafts that are gone (in place, removed) are
  // forgotten: only a draft a crash left keeps its note.
  if (!here) return;
  std::vector<FolderId> standing;
  for (const fs::path& folder : side_folders(missions, [](const std::string& n) { return is_side_name(n, kDraftPrefix); }))
    if (auto id = folder_id(folder)) standing.push_back(*id);
  std::vector<MadeDraft> kept;
  std::copy_if(noted.begin(), noted.end(), std::back_inserter(kept), [&](const MadeDraft& d) {
    return d.missions != *here || std::find(standing.begin(), standing.end(), d.draft) != standing.end();
  });
  if (kept != noted && write_made_drafts(record, kept)) step();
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

Result<Json> install_draft(EdenHost& host, const Json& args, const SecondsClock& now, const DiskSteps& disk) {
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
  TAVRO_TRY(Draft draft, read_draft(std::move(archive), folder));
  const std::int64_t seconds = now();
  std::optional<PlacedDraft> placed;
  {
    // Installs take turns, across processes too, from the tidying to the
    // swap: the tidying would take another install's folders for the
    // leftovers of a crash. The missions folder itself is locked (every
    // launcher that installs into it, on this machine or another that
    // shares it, takes that lock), and so is a file beside the backups
    // (this player's launchers share them, and the tidying clears their
    // copies cut short).
    static std::mutex installing;
    TurnWait wait(disk);
    std::unique_lock process(installing, std::defer_lock);
    if (!wait.until([&] { return process.try_lock(); })) return Error("the launcher is still installing another draft");
    const fs::path backups = host.backups_dir();
    std::error_code ec;
    fs::create_directories(dirs.front(), ec);
    fs::create_directories(backups.parent_path(), ec);
    platform::UniqueFd missions_turn(::open(dirs.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!wait.lock(missions_turn)) return Error("another program is installing into this missions folder");
    platform::UniqueFd backups_turn(::open((backups.parent_path() / "eden-backups.lock").c_str(),
                                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!wait.lock(backups_turn))
      return Error("another program is installing a draft with the backups in " + backups.string());
    tidy_missions_folder(dirs.front(), backups, seconds, disk);
    TAVRO_TRY(placed, place_draft(draft, target, backups, seconds, disk));
  }

  const Json* review = member(args, "review");
  bool with_review = review && review->is_object();
  TAVRO_CHECK(save_review(host, folder, with_review ? std::optional<Json>(*review) : std::nullopt));

  Json answer = Json::object();
  answer["files"] = placed->files;
  answer["path"] = target.string();
  answer["previous_kept_at"] = placed->previous_kept_at ? Json(placed->previous_kept_at->string()) : Json(nullptr);
  answer["review"] = with_review;
  return answer;
}

}  // namespace tavro::eden
