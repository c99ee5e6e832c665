// Draft scenarios from the community's AI mission tools: a ZIP archive of a
// scenario folder, installed into the player's missions folder. The old
// folder of that name is kept in "eden-backups" first. The whole draft is
// read and checked before anything on disk changes, so a broken draft never
// costs the player the scenario it was meant to replace.
#pragma once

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

namespace tavro::eden {

// The most a pulled scenario or an installed draft may hold: 32 MiB of files.
inline constexpr std::uint64_t kScenarioLimit = 32ull * 1024 * 1024;

// One file of a checked draft: where it goes below the scenario folder.
struct DraftFile {
  std::vector<std::string> path;  // plain names, never empty
  std::string data;
};

// An entry's name as plain names below the target, read the way Windows
// splits a path ("/" and "\" separate; a leading drive, share, device or root
// is dropped; "." is skipped, ".." climbs); none when it is unsafe (a NUL,
// a climb above the top, a separator inside a verbatim name).
std::optional<std::vector<std::string>> safe_entry_path(std::string_view name);

// The archive's files, in the order they are written: entries in central
// directory order, a repeated name once at its first place with its last
// content; folder entries and the entry named like the folder itself left
// out; a leading folder named exactly like `folder` dropped. Fails on the
// first bad entry: unsafe names, symbolic links, encrypted or unsupported
// entries, damaged data, a file where another entry needs a folder, or more
// than `limit` bytes of files.
Result<std::vector<DraftFile>> read_draft(std::string archive, std::string_view folder,
                                          std::uint64_t limit = kScenarioLimit);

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
// answers {"files", "path", "previous_kept_at", "review"}.
Result<Json> install_draft(EdenHost& host, const Json& args, const SecondsClock& now = unix_seconds);

}  // namespace tavro::eden
