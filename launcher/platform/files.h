// File helpers shared by the launcher.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::platform {

// Replaces `target` whole: writes `bytes` to `temp`, flushes it to disk and
// renames it over `target` (then flushes the folder). The error carries the
// OS's text of the failing step only. An owner-only file (mode 0600) never
// exists with wider access, not even as the temporary file.
enum class FileAccess { shared, owner_only };
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view bytes, FileAccess access = FileAccess::shared);

// Reads a whole regular file (links followed). Anything else (a pipe, a
// device, a folder) fails at once with "it isn't a regular file".
Result<std::string> read_file(const std::filesystem::path& path);

// The OS's text for errno / an error code, as the player reads it.
std::string os_error_text(int err);

bool is_existing_file(const std::filesystem::path& p);  // links followed; folders don't count
bool is_existing_dir(const std::filesystem::path& p);

}  // namespace tavro::platform
