#include "launcher/sync/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "launcher/core/errors.h"
#include "launcher/platform/files.h"
#include "launcher/sync/block_writer.h"
#include "launcher/sync/hashing.h"

namespace tavro::sync {

namespace {

Error os_error() { return Error(platform::os_error_text(errno)); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Flushes a file's bytes to disk, so it may replace a file the cache trusts.
Status flush_file(const fs::path& p) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0 || ::fsync(f.fd) != 0) return os_error();
  return {};
}

enum class AttemptEnd { complete, paused };

class Download {
 public:
  Download(ModService& service, std::int64_t mod_id, const ManifestFile& file, const fs::path& folder,
           DownloadFlags flags, const ProgressCallback& progress, const SyncTiming& timing)
      : service_(service),
        mod_id_(mod_id),
        file_(file),
        folder_(folder),
        target_(folder / file.path),
        part_(part_path(target_)),
        flags_(flags),
        progress_(progress),
        timing_(timing) {}

  Status run() {
    TAVRO_CHECK(make_folders());
    TAVRO_CHECK(start_offset());
    report(static_cast<std::int64_t>(offset_), true);
    TAVRO_CHECK(fetch());
    if (file_.size == 0) {
      TAVRO_TRY(int fd, platform::open_temp_for_writing(part_, O_TRUNC));
      ::close(fd);
    }
    // The digest of the partial file, taken as its bytes were written; only
    // bytes an earlier run left (a partial file already complete) are read.
    TAVRO_CHECK(catch_up_hash());
    if (cancelled()) return core::cancelled();
    if (!same_digest(sha_.digest(), file_.sha256)) {
      std::error_code ignored;
      fs::remove(part_, ignored);
      report(-static_cast<std::int64_t>(file_.size));
      return Error(file_.path + " was corrupted in transit (checksum mismatch); sync again to retry it");
    }
    return replace_target();
  }

 private:
  bool cancelled() const { return flags_.cancel.load(std::memory_order_relaxed); }
  bool paused() const { return flags_.paused.load(std::memory_order_relaxed); }

  void report(std::int64_t delta, bool always = false) {
    if ((delta != 0 || always) && progress_) progress_(delta);
  }

  // Makes the folders between the mod's folder and the target one level at
  // a time, following no link: a folder the player linked inside a mod
  // folder leads out of it, and the sync writes only into the mod's own
  // folders. The mod's folder itself may be a link (the player keeps the mod
  // there), and so may the mods folder.
  Status make_folders() const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return Error(platform::os_error_text(ec.value()));
    fs::path at = folder_;
    fs::path below;
    for (const fs::path& level : fs::path(file_.path).parent_path()) {
      at /= level;
      below /= level;
      if (::mkdir(at.c_str(), 0777) == 0) continue;
      int made = errno;
      struct stat st;
      if (::lstat(at.c_str(), &st) != 0) return Error(platform::os_error_text(made));
      if (S_ISLNK(st.st_mode))
        return Error("writing " + file_.path)
            .caused_by(below.generic_string() +
                       " is a link, and the sync never writes through a link inside a mod folder");
      if (!S_ISDIR(st.st_mode)) return Error(platform::os_error_text(made == EEXIST ? ENOTDIR : made));
    }
    return {};
  }

  Status start_offset() {
    struct stat st;
    if (::lstat(part_.c_str(), &st) != 0) return {};
    auto length = static_cast<std::uint64_t>(st.st_size);
    // Only a plain file holds bytes of an earlier run; anything else at its
    // place (a link, say) is removed when the partial file is opened.
    if (!S_ISREG(st.st_mode)) return {};
    if (length > file_.size) {
      if (::unlink(part_.c_str()) != 0) return os_error();
      return {};
    }
    offset_ = length;
    return {};
  }

  // Brings the running digest up to `offset_`: the partial file's bytes from
  // before this download (an earlier run's) are read once, before the
  // first byte added to them. A partial file shorter than it was a moment
  // ago starts over from nothing.
  Status catch_up_hash() {
    if (hashed_ == offset_) return {};
    sha_.reset();
    hashed_ = 0;
    TAVRO_TRY(std::uint64_t found, sha256_add_file(sha_, part_, offset_, flags_.cancel));
    if (found == offset_) {
      hashed_ = offset_;
      return {};
    }
    ::unlink(part_.c_str());
    restart();
    return Error("restarting " + file_.path);
  }

  // Back to an empty partial file: what was counted of it is taken back.
  void restart() {
    report(-static_cast<std::int64_t>(offset_));
    offset_ = 0;
    sha_.reset();
    hashed_ = 0;
  }

  // Attempts until the partial file holds every byte, retrying failures with
  // growing pauses; a player's pause starts the count afresh.
  Status fetch() {
    int failures = 0;
    while (offset_ < file_.size) {
      while (paused()) {
        if (cancelled()) return core::cancelled();
        timing_.wait(timing_.poll);
      }
      if (cancelled()) return core::cancelled();
      auto end = attempt();
      if (end) {
        if (*end == AttemptEnd::paused) failures = 0;
        continue;
      }
      Error e = std::move(end).error();
      if (e.is(Marker::cancelled) || e.is(Marker::unauthorized)) return e;
      if (++failures > kDownloadRetries) return Error("downloading " + file_.path, e);
      if (!timing_.wait_unless(milliseconds(500 * failures), flags_.cancel)) return core::cancelled();
    }
    return {};
  }

  // A wait the flags ended: the player's cancel, or a pause (also when the
  // pause was lifted meanwhile: the attempt just starts over).
  Result<AttemptEnd> interrupted() const {
    if (cancelled()) return core::cancelled();
    return AttemptEnd::paused;
  }

  Result<AttemptEnd> attempt() {
    auto sent = service_.download_mod_file(mod_id_, file_.path, offset_, stop_);
    if (!sent) {
      if (sent.error().is(Marker::cancelled)) return interrupted();
      return std::move(sent).error();
    }
    std::unique_ptr<FileReply> reply = std::move(sent).value();
    if (reply->status() == 416) {
      ::unlink(part_.c_str());
      restart();
      return Error("restarting " + file_.path);
    }
    TAVRO_CHECK(reply->check(file_.path));
    TAVRO_TRY(int fd, platform::open_temp_for_writing(part_, 0));
    Fd out(fd);
    if (reply->status() == 206) {
      TAVRO_CHECK(catch_up_hash());
      if (::lseek(out.fd, static_cast<off_t>(offset_), SEEK_SET) < 0) return os_error();
    } else {
      if (::ftruncate(out.fd, 0) != 0) return os_error();
      restart();
    }
    return receive(*reply, out.fd);
  }

  // Writes the body as it arrives and adds it to the digest on the way.
  Result<AttemptEnd> receive(FileReply& reply, int fd) {
    if (paused()) return AttemptEnd::paused;
    if (cancelled()) return core::cancelled();
    std::optional<Result<AttemptEnd>> end;
    // Whatever ends the attempt, the bytes counted are in the partial file
    // when it returns.
    BlockWriter out(offset_, [fd](std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); });
    Status got = reply.receive(
        [&](std::string_view piece) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file_.size - offset_));
          if (!out.write(piece.substr(0, take))) {
            end = os_error();
            return false;
          }
          sha_.update(piece.substr(0, take));
          offset_ += take;
          hashed_ = offset_;
          report(static_cast<std::int64_t>(take));
          if (offset_ >= file_.size) end = AttemptEnd::complete;
          else if (paused()) end = AttemptEnd::paused;
          else if (cancelled()) end = core::cancelled();
          return !end;
        },
        stop_);
    if (!out.finish() && (!end || *end)) end = os_error();
    if (end) return std::move(*end);
    if (!got) {
      if (got.error().is(Marker::cancelled)) return interrupted();
      return std::move(got).error();
    }
    return Error("the connection closed early while downloading " + file_.path);
  }

  Status replace_target() {
    TAVRO_CHECK(flush_file(part_));
    struct stat st;
    if (::lstat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::remove(target_, ec);
      if (ec) return Error(platform::os_error_text(ec.value()));
    }
    // The folder is not flushed: a rename lost to a power cut leaves the
    // old file or none, whose time no cache entry written after it matches.
    if (::rename(part_.c_str(), target_.c_str()) != 0) return os_error();
    return {};
  }

  ModService& service_;
  std::int64_t mod_id_;
  const ManifestFile& file_;
  const fs::path& folder_;
  fs::path target_;
  fs::path part_;
  DownloadFlags flags_;
  const ProgressCallback& progress_;
  const SyncTiming& timing_;
  // Ends a wait for the network as soon as the player pauses or cancels.
  StopCheck stop_ = [this] { return cancelled() || paused(); };
  std::uint64_t offset_ = 0;
  // The digest of the partial file's first `hashed_` bytes.
  Sha256 sha_;
  std::uint64_t hashed_ = 0;
};

}  // namespace

Status download_file(ModService& service, std::int64_t mod_id, const ManifestFile& file, const fs::path& folder,
                     DownloadFlags flags, const ProgressCallback& progress, const SyncTiming& timing) {
  return Download(service, mod_id, file, folder, flags, progress, timing).run();
}

}  // namespace tavro::sync
