// Draft scenarios from the community's AI mission tools: a ZIP archive of a
// scenario folder, installed into the player's missions folder. The draft is
// checked whole, then written beside the old folder of that name and swapped
// in by rename, the old folder going to "eden-backups": whatever fails, a
// broken draft never costs the player the scenario it was meant to replace,
// and what a crash leaves beside it is put right at the next install.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "launcher/eden/eden_bridge.h"
#include "launcher/eden/host.h"
#include "launcher/eden/zip.h"

namespace tavro::eden {

// The most a pulled scenario may hold: 32 MiB of files.
inline constexpr std::uint64_t kScenarioLimit = 32ull * 1024 * 1024;
// The most an installed draft may unpack to: far above any real scenario
// with its sounds and pictures, and still a bound against archive bombs.
inline constexpr std::uint64_t kDraftLimit = 1ull << 30;

// One file of a checked draft: where it goes below the scenario folder, and
// the entry of the archive that holds it.
struct DraftFile {
  std::vector<std::string> path;  // plain names, never empty
  std::size_t entry = 0;
  std::uint64_t size = 0;  // as declared; the data is checked against it as it is written
};

struct Draft {
  ZipReader zip;
  std::vector<DraftFile> files;  // in the order they are written
};

// An entry's name as plain names below the target, read the way Windows
// splits a path ("/" and "\" separate; a leading drive, share, device or root
// is dropped; "." is skipped, ".." climbs); none when it is unsafe (a NUL,
// a climb above the top, a separator inside a verbatim name).
std::optional<std::vector<std::string>> safe_entry_path(std::string_view name);

// Reads the archive's directory and checks every entry before anything is
// written: entries in central directory order, a repeated name once at its
// first place with its last content; folder entries and the entry named like
// the folder itself left out; a leading folder named exactly like `folder`
// dropped. Fails on the first bad entry: unsafe names, symbolic links,
// encrypted or unsupported entries, a file where another entry needs a
// folder, or more than `limit` bytes of files as declared.
Result<Draft> read_draft(std::string archive, std::string_view folder, std::uint64_t limit = kDraftLimit);

struct PlacedDraft {
  std::int32_t files = 0;
  std::optional<std::filesystem::path> previous_kept_at;  // the backup of the scenario it replaced
};

// What tests change about the disk under place_draft and the tidying.
struct DiskSteps {
  // Called after each change on disk; a test stops the work there, as a
  // crash would, by throwing.
  std::function<void()> changed;
  // Stands in for the system's swap of two names: 0 or an errno.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  // Called just before a rename moves the draft's folder from `from`: a
  // test plays another program there.
  std::function<void(const std::filesystem::path& from)> moving;
  // Called twice before the old scenario moves out of its holder at `from`
  // (to the backups, or back into place): before the install looks that it
  // is still there (`looked` false), and between that look and the move.
  std::function<void(const std::filesystem::path& from, bool looked)> moving_old;
  // Called right after each rename that moves the old scenario (into its
  // holder, to the backups, back into place), with its new name, before the
  // install looks there: a test plays another program there.
  std::function<void(const std::filesystem::path& to)> moved_old;
  // Called when an install has to wait for another install's turn.
  std::function<void()> waiting;
  // Stands in for the pause between two tries for a turn.
  std::function<void(std::chrono::milliseconds)> pause;
};

// How long an install waits for its turn, in all, before it gives up; and
// the pause between two tries.
inline constexpr std::chrono::milliseconds kTurnWait{30'000};
inline constexpr std::chrono::milliseconds kTurnRetry{50};

// Puts the draft in place as the scenario folder `target`. Its files are
// written, each streamed from the archive with its size and CRC-32 checked,
// into a new folder beside `target`, ".tavro-draft-<8 hex digits>", held
// open and written through its descriptor; only when the folder of that
// name is still the one it made and holds every file does it go on, and
// after each move by name the folder at the new name must still be that
// one, else the moves are undone and it fails. When
// nothing stands at `target`, that folder is renamed to it. Otherwise the
// draft and the scenario that stands there swap places in one step where
// the file system can (elsewhere the scenario steps aside first), the
// scenario waiting in a holder folder ".tavro-old-…" beside `target`, and
// then the scenario goes to a new backup folder "<folder>-<seconds>" in
// `backups` (by rename, or as a copy when it is a link or the backups lie on
// another file system). A failure at any step leaves the old scenario where
// it was and nothing of the draft behind; a crash leaves a scenario (the old
// or the draft) in place where the swap is one step, and side folders that
// tidy_missions_folder puts right. The old scenario is known by its device
// and inode from before it moves, and looked for after each of its moves and
// before each move out of the holder: when another program has taken it,
// the install fails with the draft in place, and what that program put
// there is given the draft's side name, never backed up, put in place or
// removed. The holder is emptied only of what the install knows.
Result<PlacedDraft> place_draft(const Draft& draft, const std::filesystem::path& target,
                                const std::filesystem::path& backups, std::int64_t seconds,
                                const DiskSteps& disk = {});

// Puts right what an install cut short left in the missions folder: a
// draft folder an install made (each notes its own, by device and inode,
// in "eden-drafts.txt" beside `backups`) is removed, and anything else at a
// draft's side name, another program's, stays; a scenario in a holder goes back to its name when
// that is free, else to a new backup folder as the install would have put
// it, and the holder is removed (as is one that holds the draft itself, or
// nothing); a backup copy cut short is removed from `backups`. What can't be
// moved now stays for the next time; side folders without a holder's name
// (an older launcher's) are left alone.
void tidy_missions_folder(const std::filesystem::path& missions, const std::filesystem::path& backups,
                          std::int64_t seconds, const DiskSteps& disk = {});

// Canonical base64 only (padded, no blanks); the error describes the fault.
Result<std::string> decode_base64(std::string_view text);

// Copies the folder tree at `from` into `to` (created with its parents);
// folders recurse, files replace files of the same name, links are copied as
// links (never followed). The first failure is the system's, unchanged.
Status copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole seconds since 1970, as the backup folders are named by.
using SecondsClock = std::function<std::int64_t()>;
std::int64_t unix_seconds();

// Installs the draft of a job's arguments {"folder", "zip", "review"} and
// answers {"files", "path", "previous_kept_at", "review"}. Installs take
// turns, across processes too (locks on the missions folder and beside the
// backups, held from the tidying to the swap), waiting at most kTurnWait
// for one; each first tidies the missions folder it installs into.
Result<Json> install_draft(EdenHost& host, const Json& args, const SecondsClock& now = unix_seconds,
                           const DiskSteps& disk = {});

}  // namespace tavro::eden
