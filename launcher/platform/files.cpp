/*
 * Replaces, reads and preserves files through POSIX calls, and turns paths into comparison keys or
 * expanded home folders. A replacement runs through replace_file_with: write_synced_with opens the
 * temporary file with open_temp_for_writing, hands the producer's pieces to write_all and flushes
 * them, and only then is the file renamed over the target. The forms that take plain bytes wrap
 * them in a producer of one piece and follow the same path. Failures travel back as Status or
 * Result, mostly with text built from errno, so errno has to be read before another call can
 * change it.
 */
#include "launcher/platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavro::platform {

// For ENOENT, which is 2 on Linux, this gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
// Call it right after the failing call. That is why write_synced_with builds its error before
// closing the descriptor.
Error errno_error() { return Error(os_error_text(errno)); }
}  // namespace

// A failed close goes unnoticed here; where lost writes matter, call close() first, as
// keep_broken_copy does.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, assigning an object to itself would close its descriptor and then keep the
  // dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // release() sets the member to -1 before the close, so the destructor can't close the same
  // number again, even when this close fails.
  if (::close(release()) != 0) return errno_error();
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  // If 4 of 10 bytes are taken, the view shrinks to the last 6 and the loop goes on. Empty input
  // succeeds without a write.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<int> open_temp_for_writing(const std::filesystem::path& path, int flags, unsigned mode) {
  // Not blocking: a FIFO without a reader fails at once instead of waiting.
  const int open_flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags;
  // At most two opens: when the first meets something that is neither a plain file nor a folder,
  // it is removed and the open is tried once more. A plain file that can't be opened, for lack of
  // permission say, is left alone and its error returned.
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), open_flags, static_cast<mode_t>(mode));
    // Saved at once, because the fstat, close and lstat calls below may overwrite errno.
    int err = errno;
    struct stat st;
    if (fd >= 0) {
      // An open can succeed on a device, or on a FIFO that has a reader, so the opened object
      // itself is checked, not its path.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      ::close(fd);
    }
    // Whatever stands there that is not a plain file goes; a second refusal
    // (someone keeps putting one back) ends it.
    if (attempt > 0 || ::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
      return Error(os_error_text(fd >= 0 ? EEXIST : err));
    // ENOENT means that it vanished meanwhile, which is just as good: the next open creates the
    // file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error();
  }
}

Status write_synced_with(const std::filesystem::path& path, const Producer& produce, FileAccess access) {
  bool owner_only = access == FileAccess::owner_only;
  TAVRO_TRY(int fd, open_temp_for_writing(path, O_TRUNC, owner_only ? 0600 : 0644));
  // A file left by an earlier run keeps its mode unless told.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    Error e = errno_error();
    ::close(fd);
    return e;
  }
  Status written;
  Status produced = produce([&](std::string_view bytes) {
    // After the first failure later pieces are dropped, even if the producer ignores the false it
    // gets.
    if (written) written = write_all(fd, bytes);
    return static_cast<bool>(written);
  });
  // A write error wins over the producer's own, which may only be the result of having been
  // stopped.
  if (written && !produced) written = std::move(produced);
  if (written && ::fsync(fd) != 0) written = errno_error();
  if (!written) {
    ::close(fd);
    return written;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return errno_error();
  return {};
}

Status write_synced(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  return write_synced_with(
      path,
      [&](const Writer& write) {
        // The result can be ignored: write_synced_with remembers a failed write itself.
        write(bytes);
        return Status{};
      },
      access);
}

Status replace_file_with(const std::filesystem::path& target, const std::filesystem::path& temp,
                         const Producer& produce, FileAccess access, FolderFlush folder) {
  // Any failure returns here, before the rename, so the target keeps its old content.
  TAVRO_CHECK(write_synced_with(temp, produce, access));
  // A rename works only within one file system, so temp has to be on the same one as target.
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno_error();
  if (folder == FolderFlush::no) return {};
  // The rename itself reaches the disk with the folder's flush.
  auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The new content is already in place, so a folder that can't be opened or flushed doesn't turn
  // the result into an error.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view bytes, FileAccess access) {
  return replace_file_with(
      target, temp,
      [&](const Writer& write) {
        write(bytes);
        return Status{};
      },
      access);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_error();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("it isn't a regular file");
  }
  // One read of the size the file has; a file that grows meanwhile is read
  // on to its end.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // Growing when full is needed: a read into no space returns 0 and would pass for the end of
    // the file. The spare byte above avoids it in the usual case: 10 bytes go into a buffer of 11,
    // and the next read finds the end.
    if (got == out.size()) out.resize(out.size() + 65536);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Result<BrokenCopy> keep_broken_copy(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string base = path.filename().string() + ".broken";
  auto copy_name = [&](int n) { return folder / (n == 0 ? base : base + "." + std::to_string(n)); };
  auto is_copy_name = [&](std::string_view name) {
    if (name == base) return true;
    // With the base "a.broken", "a.broken.12" counts and "a.broken.1x" doesn't. The length check
    // turns away "a.broken.", where the digit search would find nothing wrong.
    return name.size() > base.size() + 1 && name.starts_with(base + ".") &&
           name.find_first_not_of("0123456789", base.size() + 1) == std::string_view::npos;
  };
  // An earlier start may have kept these bytes already (nothing was saved
  // since): a copy of their own would only repeat it.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_copy_name(it->path().filename().string())) continue;
    std::error_code kind;
    // The entry's own kind is asked for, because read_file would follow a link and take a file
    // elsewhere for the copy.
    if (!fs::is_regular_file(it->symlink_status(kind))) continue;
    if (auto kept = read_file(it->path()); kept && *kept == bytes) return BrokenCopy{it->path(), false};
  }
  for (int n = 0;; ++n) {
    const fs::path named = copy_name(n);
    // O_EXCL makes the open fail with EEXIST for whatever bears the name, even a dangling link,
    // and the loop then tries the next number.
    UniqueFd fd(::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return errno_error();
    }
    Status written = write_all(fd.get(), bytes);
    if (written && ::fsync(fd.get()) != 0) written = errno_error();
    if (written) written = fd.close();
    if (!written) {
      ::unlink(named.c_str());  // a copy cut short is no copy
      return written.error();
    }
    // The copy's name reaches the disk before anything replaces the file.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
    return BrokenCopy{named, true};
  }
}

std::string same_path(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  // When the path can't be resolved, as with a loop of links, the key is folded from the text
  // alone.
  std::string key = (ec ? p.lexically_normal() : resolved).native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string expand_home(const std::string& typed) {
  if (typed != "~" && !typed.starts_with("~/")) return typed;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // A user without an entry gives 0 with found left null, so both are checked. pw_dir points
    // into buf and is copied before buf goes.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) home = found->pw_dir;
  }
  if (home.empty()) return typed;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (typed == "~") return home;
  // With "/" as home, "~/x" becomes "/x" and not "//x".
  return (home == "/" ? "" : home) + typed.substr(1);
}

bool is_existing_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_existing_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tavro::platform
