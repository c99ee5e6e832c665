// File helpers shared by the launcher.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tavro::platform {

// Replaces `target` whole: writes `bytes` to `temp`, flushes it to disk and
// renames it over `target` (then flushes the folder). The error carries the
// OS's text of the failing step only. An owner-only file (mode 0600) never
// exists with wider access, not even as the temporary file.
enum class FileAccess { shared, owner_only };
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view bytes, FileAccess access = FileAccess::shared);

// The same, with the content handed over in pieces as `produce` makes it
// (a large file need not be held whole): `produce` calls the writer with each
// piece (false once a write failed) and returns its own error, if any, which
// then ends the replacement; a failed write ends it with the OS's text.
// `folder`: whether the rename is flushed too (the folder's flush). A file
// whose old content may come back after a power cut (a cache whose entries
// then match no file) can skip it.
using Writer = std::function<bool(std::string_view)>;
using Producer = std::function<Status(const Writer&)>;
enum class FolderFlush { yes, no };
Status replace_file_with(const std::filesystem::path& target, const std::filesystem::path& temp,
                         const Producer& produce, FileAccess access = FileAccess::shared,
                         FolderFlush folder = FolderFlush::yes);

// Opens a temporary or partial file for writing (O_WRONLY | O_CREAT plus
// `flags`, close-on-exec) without following a link: anything at that place
// that is not a plain file (a symbolic link, a FIFO, a socket, a device) is
// removed first and never written through. A folder there is an error.
Result<int> open_temp_for_writing(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// An open file descriptor, closed when the object goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes it now; a failed close (which may mean lost writes) is the OS's text.
  Status close();

 private:
  int fd_;
};

// Writes every byte to the open descriptor, going on after an interrupted
// or partial write; the error is the OS's text.
Status write_all(int fd, std::string_view bytes);

// Writes `bytes` as the whole of `path` (opened as above, never through a
// link) and flushes it to disk, with the same access rule; the error is the
// OS's text of the failing step.
Status write_synced(const std::filesystem::path& path, std::string_view bytes,
                    FileAccess access = FileAccess::shared);
Status write_synced_with(const std::filesystem::path& path, const Producer& produce,
                         FileAccess access = FileAccess::shared);

// Reads a whole regular file (links followed). Anything else (a pipe, a
// device, a folder) fails at once with "it isn't a regular file".
Result<std::string> read_file(const std::filesystem::path& path);

// Keeps `bytes`, what was read from `path` and couldn't be understood, in a
// new file beside it before anything replaces it: "<name>.broken", else
// "<name>.broken.1", ".2"... made exclusively, so no earlier copy is ever
// written over and no link is followed; readable by the player only (what
// it holds may be private), flushed to disk. When one of those copies
// already holds these very bytes, that one is the copy and none is made.
// The error is the OS's text.
struct BrokenCopy {
  std::filesystem::path path;
  bool made = false;  // false: an earlier copy
};
Result<BrokenCopy> keep_broken_copy(const std::filesystem::path& path, std::string_view bytes);

// The OS's text for errno / an error code, as the player reads it.
std::string os_error_text(int err);

// The comparison key of a path: two paths name the same folder when their
// keys are equal. On Linux letter case counts; links are resolved as far as
// the path exists, "." and ".." folded, and trailing separators dropped.
std::string same_path(const std::filesystem::path& p);

// A folder the player typed, with a leading "~" (alone or before "/") as
// the home folder. Anything else stays as it is.
std::string expand_home(const std::string& typed);

bool is_existing_file(const std::filesystem::path& p);  // links followed; folders don't count
bool is_existing_dir(const std::filesystem::path& p);

}  // namespace tavro::platform
