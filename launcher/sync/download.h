// One mod file from the service to its place, through a partial file beside
// it that survives failures, pauses and restarts, so a download continues
// where it stopped. Only content whose SHA-256 matches the manifest replaces
// the target, and only once it is on stable storage.
//
// A download is two steps, so that a sync can pay for the flush of many
// files at once: fetch_file brings the bytes into the partial file and checks
// them, put_in_place flushes a batch of such files together and moves each
// to its target's name. download_file does both for one file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "launcher/platform/files.h"
#include "launcher/sync/mod_service.h"
#include "launcher/sync/timing.h"

namespace tavro::sync {

inline constexpr int kDownloadRetries = 3;

// Receives signed byte deltas; their sum is what counts as downloaded.
using ProgressCallback = std::function<void(std::int64_t delta)>;

struct DownloadFlags {
  const std::atomic<bool>& cancel;
  const std::atomic<bool>& paused;
};

// The folders that downloads have made below mod folders, or found there as
// plain folders, so that the downloads of one sync look at each folder once
// rather than once per file. Safe to share between threads.
class MadeFolders {
 public:
  // Makes the folders between the mod's folder `folder` and the file at
  // `rel` below it one level at a time, following no link: a folder the
  // player linked inside a mod folder leads out of it, and the sync writes
  // only into the mod's own folders. The mod's folder itself may be a link
  // (the player keeps the mod there), and so may the mods folder.
  // `look_again`: make them even if they were made before (one was removed
  // meanwhile).
  Status make(const fs::path& folder, std::string_view rel, bool look_again = false);
  // Whether `dir` was made here, not found: it then held nothing of an
  // earlier sync (no partial file) when it was made.
  bool made_here(const fs::path& dir);

 private:
  bool known(const fs::path& p);
  bool known_text(const std::string& p);
  void remember(const fs::path& p, bool made_here);

  std::mutex lock_;
  std::unordered_map<std::string, bool> made_;  // folder -> made here
};

// A file whose bytes are all in its partial file and match the manifest's
// digest: it waits to be put in place. It names its manifest entry and mod
// folder rather than copying their paths, so a sync can hold tens of
// thousands of them. While the process has descriptors to spare it keeps its
// partial file open; else it waits by name, the descriptor closed and the
// file's inode held in memory (see Flusher::close_holding), and its flush
// opens it again.
struct FetchedFile {
  const ManifestFile* file = nullptr;  // outlives the file's way into place
  const fs::path* folder = nullptr;    // the mod's folder, which the path was joined under
  platform::UniqueFd fd;               // the partial file, while it is held open
  int held = -1;                       // while it waits closed: what holds its inode in memory
  int closing_error = 0;               // an errno its descriptor's closing reported
  // Whether the partial file's attributes below could be read once it was
  // complete (else it keeps its descriptor and gets no cache entry).
  bool stated = false;
  dev_t device = 0;  // the file system it lies on
  ino_t inode = 0;
  MtimeMs mtime;     // its last-write time, which moving it keeps
  // What this process wrote into it and has not flushed (see unflushed).
  std::uint64_t unflushed = 0;
  // Why it cannot be put in place, once a step on its way failed for it.
  std::unique_ptr<Error> failure;
  // A flush reported an error for it: the page cache may hold bytes the
  // disk does not, so its partial file can't be kept (see move_into_place).
  bool bytes_failed = false;
  // Its way into place has ended: renamed over its target (no failure), or
  // given up (its failure says why).
  bool settled = false;

  fs::path target() const { return *folder / file->path; }
  fs::path part() const { return part_path(target()); }
  // Keeps the first failure.
  void fail(Error e) {
    if (!failure) failure = std::make_unique<Error>(std::move(e));
  }
  // A failure of its flush itself.
  void fail_bytes(Error e) {
    bytes_failed = true;
    fail(std::move(e));
  }
  Status outcome() const {
    if (failure) return *failure;
    return {};
  }
};

// Brings `file` into its partial file below the mod's folder `folder` (its
// path is one the safe join accepted) and checks its digest. No link below
// `folder` is followed on the way.
Result<FetchedFile> fetch_file(ModService& service, std::int64_t mod_id, const ManifestFile& file,
                               const fs::path& folder, DownloadFlags flags, const ProgressCallback& progress,
                               const SyncTiming& timing, MadeFolders& folders);

// How a batch's bytes reach stable storage.
enum class FlushWay {
  // One flush of the whole file system (syncfs).
  whole,
  // Each file's bytes written and waited for, without a flush of the
  // device's cache, then one commit of the file system's journal, which
  // flushes the device's cache before it: on file systems that commit
  // every earlier change with it (ext4 in its ordered data mode, XFS).
  batch,
  // Each file's own flush (fdatasync).
  each,
};

// What tests (and the benchmark's driver) change about the flushes of
// fetched files. None of it is set by the launcher.
struct FlushSteps {
  // Stands in for what the OS reports about a file's flush (a disk that
  // fails its writes cannot be had here): given the file's target, an errno
  // its flush fails with, or 0 for the flush's own outcome.
  std::function<int(const fs::path& target)> fault;
  // Stands in for the bytes the system holds unwritten (/proc/meminfo).
  std::function<std::optional<std::uint64_t>()> unwritten;
  // The way to take wherever the file system allows it, whatever is
  // unwritten; elsewhere the way the launcher would take.
  std::optional<FlushWay> way;
  // The most fetched files that wait with their descriptor open (0: every
  // file waits by its name); else as many as the process's open files allow.
  std::optional<std::size_t> descriptors;
  // Leaves the flush out: the files are moved into place with their bytes
  // wherever the page cache holds them. A fault, for showing that a test of
  // power cuts catches it.
  bool leave_out = false;
  // Leaves out the batch's commit (FlushWay::batch): the files are renamed
  // once their bytes are written and waited for, and nothing commits those
  // renames until the file system commits for another reason. A fault.
  bool leave_out_commit = false;
  // Closes a waiting file's descriptor without holding its inode in memory:
  // a write-back error while it waits is lost once the kernel drops the
  // inode. A fault, for showing that a test of write-back errors catches it.
  bool leave_out_hold = false;
  // Told the way each batch took (per file system) and its number of files,
  // before its flush begins.
  std::function<void(FlushWay way, std::size_t files)> taken;
  // Told when a commit of a batch's file system has ended (FlushWay::whole
  // and batch, also where a fault above left it out): every file put in
  // place on it before then stays in place through a power cut. The
  // file-by-file way tells nothing: a file's fdatasync commits only what
  // that file needs.
  std::function<void()> committed;
  // Told the targets of each batch's files renamed into place, once they
  // are.
  std::function<void(const std::vector<fs::path>& targets)> placed;
};

// Puts `temp`, a file this process wrote and holds open as `fd` (closed
// here), in place of `target`, durably, and gives whether it got there (a
// sync cache, saved the way a batch's files are: one commit of the file
// system beside another program's writes, not a flush of the file that
// waits behind them). Where the file system commits in order, its bytes are
// written and waited for, it is renamed, and one commit makes its bytes,
// its rename and every rename before it durable; elsewhere it is flushed
// (fsync), then renamed, its folder not flushed: a lost rename brings back
// the old file, whose entries match no file replaced since.
Status save_in_place(platform::UniqueFd fd, const fs::path& temp, const fs::path& target);

// Whether the file system `fd` lies on commits every earlier change with
// each commit of its journal, behind a flush of the device's cache, so that
// one commit makes a batch of files whose bytes were written as durable as
// a flush of each would: ext4 in its ordered data mode, and XFS.
bool commits_in_order(int fd);

// What a batch still needs once its files' bytes are written: the commit
// that makes them durable, where they were written without a flush of the
// device's cache (FlushWay::batch), one per file system.
struct PendingCommit {
  // A folder on that file system, where the commit makes a file with no
  // name and flushes it (see commit()).
  fs::path folder;
  dev_t device = 0;
  std::vector<std::size_t> files;  // the batch's files whose outcome it decides
  bool left_out = false;           // a fault leaves it out
};

// Brings the bytes of batches of fetched files to stable storage, each
// file's at the cost of its own bytes whatever else the file system holds
// unwritten: one flush of the whole file system while what it has to write
// is mostly the batch's; else, where the file system commits in order, the
// files' bytes written and one commit for all of them; else a flush of each
// file, their flushes waited for together so that they share the file
// system's commits. One per download phase: it keeps the threads that wait
// for single files, and what holds the inodes of files waiting closed.
class Flusher {
 public:
  explicit Flusher(FlushSteps steps = {}, ThreadHooks threads = {});
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Closes the descriptor of a fetched file that is to wait by its name,
  // after holding its inode in memory. Linux keeps a file's write-back
  // errors with its inode, for the next flush through any descriptor to
  // report when none has yet; an inode nothing holds may be dropped once its
  // pages are written (or failed to be), and a later open would find no
  // error. False when it cannot be held: the file keeps its descriptor.
  bool close_holding(FetchedFile& file);

  // Writes each file's bytes and waits for them; a file for which that
  // fails gets its failure. Where they were flushed as well (a flush of the
  // whole file system, or of each file) they are then on stable storage;
  // else (one commit for the batch) they await the commits given back.
  // Every descriptor is closed and every inode let go: no flush reads a
  // file's errors after this. `settle`, when given, is called before a
  // flush that commits the file system (a syncfs), so that it may wait for
  // the files put in place before to be renamed: such a commit then holds
  // them too. Fails, leaving the files to be dropped, when the threads that
  // flush them could not be made or their work threw.
  Result<std::vector<PendingCommit>> write(std::span<FetchedFile* const> files,
                                           const std::function<void()>& settle = {});

  // A batch write() had written, with the commits it gave.
  struct WrittenBatch {
    std::span<FetchedFile* const> files;
    const std::vector<PendingCommit>* commits;
  };
  // Makes the commits of `batches` (after write() gave them, and after the
  // files of the batches before were renamed, which they then commit too),
  // one per file system for all of them: their files' bytes, written, are
  // then on stable storage; a failure fails those of them that had none.
  void commit(std::span<const WrittenBatch> batches) const;
  // Whether the last batch written took a flush of the whole file system.
  bool went_whole() const { return went_whole_; }
  // Tells FlushSteps::placed of the files renamed into place (those with no
  // failure).
  void placed(std::span<FetchedFile* const> files) const;
  // Lets go of a file that will not be flushed here: its descriptor, what
  // holds its inode, and its count of unflushed bytes.
  void drop(FetchedFile& file);

 private:
  // What one of the flushing threads does for each file.
  enum class Step { start, datasync, write_and_wait, wait };
  // A partial file opened again for its flush; it gives its place among
  // those opened again back when it goes.
  class Reopened {
   public:
    Reopened() = default;
    explicit Reopened(const Flusher* owner) : owner_(owner) {}
    Reopened(Reopened&& o) noexcept : fd_(std::move(o.fd_)), owner_(std::exchange(o.owner_, nullptr)) {}
    Reopened& operator=(Reopened&& o) noexcept;
    ~Reopened();
    int get() const { return fd_.get(); }
    void own(int fd) { fd_ = platform::UniqueFd(fd); }

   private:
    platform::UniqueFd fd_;
    const Flusher* owner_ = nullptr;
  };

  FlushWay choose(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group, dev_t device);
  // Gives whether the file system was committed.
  bool flush_whole(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group,
                   const std::function<void()>& settle);
  Result<std::optional<PendingCommit>> flush_batch(std::span<FetchedFile* const> files,
                                                   const std::vector<std::size_t>& group);
  Status flush_each(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group);
  Status start_writeback(std::span<FetchedFile* const> files, const std::vector<std::size_t>& group);
  // Runs `step` for every file of `group` on the flushing threads; fails
  // when none could be made for it, or one of them ended by an exception.
  Status each_file(Step step, std::span<FetchedFile* const> files, const std::vector<std::size_t>& group);
  // Does `step` for one file, through its own descriptor or one opened
  // again for it; what fails fails the file.
  void one_file(Step step, FetchedFile& file) const;
  void serve();
  void fault(const FetchedFile& file, Status& out) const;
  Result<Reopened> open_again(const FetchedFile& file) const;
  // Reads the events of the files waiting closed: which of them another
  // program opened (an open of one this process is opening is its own).
  void note_opens_locked() const;
  void note_opens() const;
  // Whether another program opened the file while it waited closed.
  bool opened_elsewhere(const FetchedFile& file) const;
  void let_go(FetchedFile& file);
  void give_back_reopened() const;

  FlushSteps steps_;
  ThreadHooks threads_hooks_;
  // Holds the inodes of files waiting closed: an inotify instance, whose
  // watches each hold their inode (-1: none made yet, or none could be).
  std::atomic<int> holder_{-1};
  mutable std::mutex opens_lock_;
  mutable std::unordered_set<int> opened_;   // the watches of files another program opened
  mutable std::unordered_set<int> opening_;  // those of files this process is opening now
  mutable bool lost_track_ = false;          // events were lost: every file counts as opened
  // What each file system met so far allows (see choose()).
  enum class Kind { per_file, whole, in_order };
  std::map<dev_t, Kind> kinds_;
  bool went_whole_ = false;
  // Files waiting by name are opened again on at most this many threads at
  // once (the process's limit on open files leaves that many), however many
  // flushing threads there are.
  std::size_t reopen_most_ = 1;
  mutable std::mutex reopen_lock_;
  mutable std::condition_variable reopen_freed_;
  mutable std::size_t reopened_ = 0;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  // The files of `group_` under way on the flushing threads: what each gets,
  // the next to take and how many have their outcome.
  Step step_ = Step::datasync;
  std::span<FetchedFile* const> files_;
  const std::vector<std::size_t>* group_ = nullptr;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  bool ending_ = false;
  std::size_t alive_ = 0;         // flushing threads serving
  std::optional<Error> broken_;   // why one ended by an exception
  std::vector<std::thread> threads_;
};

// Puts the files of a batch in place once write() had them written: makes
// its commits, then moves each file that has no failure over its target. A
// file whose bytes could not be written to the disk loses its partial file:
// after a failed write-back the page cache can hold bytes the disk does not,
// and the failure is reported once, so the next sync would trust them. Any
// other keeps it, complete, for the next sync to hash.
void move_into_place(std::span<FetchedFile* const> files, const std::vector<PendingCommit>& commits,
                     const Flusher& flusher);

// Ends the way into place of each file of a batch that has not reached its
// place, because of `why` (or its own failure): its partial file stays for
// the next sync, unless its bytes could not be written to the disk.
void give_up(std::span<FetchedFile* const> files, const Error& why);

// Both steps for one batch: write(), then move_into_place(). Gives each
// file's outcome, in order; the descriptors are closed.
std::vector<Status> put_in_place(std::span<FetchedFile* const> files, Flusher& flusher);

// fetch_file, then put_in_place of that file alone.
Status download_file(ModService& service, std::int64_t mod_id, const ManifestFile& file, const fs::path& folder,
                     DownloadFlags flags, const ProgressCallback& progress, const SyncTiming& timing);

}  // namespace tavro::sync
