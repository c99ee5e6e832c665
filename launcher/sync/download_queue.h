// The download phase's queue of files and what its workers share with the
// sync thread: the flags they follow, the stream count and how many of them
// are inside a download.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "launcher/sync/download.h"
#include "launcher/sync/manifest.h"

namespace tavro::sync {

// One file to download. It points into its mod's plan, which outlives the
// download phase, and holds no text of its own, so a queue of many thousand
// small files, and the files waiting to be put in place, stay small.
struct DownloadJob {
  const ManifestFile* file = nullptr;
  const std::filesystem::path* folder = nullptr;  // the mod's folder, which safe_join accepted the path under
  const std::string* mod_folder = nullptr;        // the mod's folder as the manifest names it
  std::int64_t mod_id = 0;
  std::uint32_t mod_index = 0;
  // Another job of the queue has the same label (see Workers::active).
  bool shared = false;

  // The mod's folder, "/", the file's path: one label, one file on disk.
  std::string label() const;
};

// What the sync thread shares with its workers during the download phase.
struct Workers {
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<std::uint64_t> streams{1};
  // Workers holding a job. The control loop counts a tick idle when this
  // differs from `streams`.
  std::atomic<std::uint64_t> busy{0};

  std::mutex queue_lock;
  std::deque<DownloadJob> queue;
  // Labels of shared jobs being downloaded now: a manifest that lists one
  // path twice (or two mods sharing a folder) must never run two downloads
  // into one partial file, so such a job waits until the first has ended.
  // Only jobs whose label another job has are looked for here (mark_shared),
  // so most files pass without their label being made at all.
  std::unordered_set<std::string> active;

  // Marks each queued job whose label another queued job has. Once, after
  // the queue is filled.
  void mark_shared();

  enum class Take { job, wait, end };

  // Worker `index` takes the first job it may run: `end` once the queue is
  // empty or the phase stops, `wait` while paused, while its index is not
  // below `streams` or while every queued file is being downloaded.
  Take take(std::size_t index, DownloadJob& job);

  // The same for a worker that has just ended a download: it hands its
  // place in `busy` straight on to the job it takes, and gives it up only
  // when it takes none. The control loop looks at `busy` when the worker's
  // event for the ended file wakes it; a worker going from one file to the
  // next must not show there as a slot standing idle (with small files on a
  // link with some delay it did at most ticks, and the tuner, fed nothing,
  // kept one stream). `finished`, when given, is the ended download, which
  // is no longer running (see release()).
  Take take_next(std::size_t index, const DownloadJob* finished, DownloadJob& job);

  // The file of `job` is no longer being downloaded: a job of the same
  // label may run. A fetched file still waiting to be put in place counts
  // as running, so its partial file is never opened by another job.
  void release(const DownloadJob& job);

  // Takes this mod's queued jobs out; gives how many.
  std::uint64_t drop_jobs_of(std::size_t mod_index);

 private:
  Take take_locked(std::size_t index, DownloadJob& job);
};

// Fetched files on their way into place. Workers hand each file over as its
// bytes are complete and checked, and go on with the next download; one
// thread takes everything waiting at once and has its bytes written and
// waited for (Flusher::write), and a second makes the commit of every batch
// written meanwhile and moves their files into place (move_into_place),
// while the first writes the next batch: behind another program's writes
// each step waits for the device's queue, and the two wait side by side. So
// the more files arrive while one batch is written, the larger the next, and
// the longer a commit takes, the more batches the next one holds. A file
// handed over is always put in place, also after a stop: its bytes are all
// there and checked, and its flush is brief.
//
// Should either thread fail (not made, or its work threw), placing ends:
// no file is moved into place after that, every file handed over still gets
// its outcome (those not in place fail, their partial files kept for the
// next sync), and run() says why.
class Placing {
 public:
  // (What its download counted of it is its size.) Its outcome, once its
  // batch is put in place, is its file's.
  struct Item {
    FetchedFile file;
    DownloadJob job;
  };
  using Batch = std::deque<Item>;
  // Told each batch put in place, its files in the order they were handed
  // over, each with its outcome.
  using Done = std::function<void(Batch&& batch)>;

  // At most `most` files are on their way at a time (fetched and not yet in
  // place); a worker handing over one more waits. Of them, at most
  // `descriptors` keep their partial file open; the others wait by name
  // (Flusher::close_holding), so the process's open files bound neither the
  // batches nor the files on their way.
  Placing(std::size_t most, std::size_t descriptors, FlushSteps steps = {}, ThreadHooks threads = {})
      : most_(most), descriptors_(descriptors), threads_(threads), flusher_(std::move(steps), threads) {}

  // Hands a file over. Once placing has failed it is not taken: the failure
  // is given back, and the file (its descriptor closed) keeps its partial
  // file.
  std::optional<Error> add(Item& item);
  // No file comes any more: run() returns once every file has its outcome.
  void close();
  // Puts the files in place as they come, batch after batch, and hands
  // each batch to `done` (on either thread). Runs on the thread that writes
  // the batches, and makes the one that moves them; fails with what ended
  // placing early, which `failed` is told at once (on either thread).
  Status run(const Done& done, const std::function<void(const Error&)>& failed = {});

 private:
  // A batch whose bytes were written, on its way to its commit and moves.
  struct Written {
    Batch items;
    std::vector<FetchedFile*> files;
    std::vector<PendingCommit> commits;
  };
  void move_in(const Done& done);
  void moving(const Done& done);
  // Keeps the first failure and tells it; placing stops.
  void fail(Error e);
  // Hands back a batch that won't reach its place (see give_up()).
  void give_back(Batch& items, const Done& done);

  const std::size_t most_;
  const std::size_t descriptors_;
  const ThreadHooks threads_;
  Flusher flusher_;
  std::mutex lock_;
  std::condition_variable changed_;
  Batch waiting_;
  std::size_t held_ = 0;  // handed over and not yet done
  std::size_t open_ = 0;  // of those, holding their descriptor
  bool closed_ = false;
  // The batches handed from the writing thread to the moving one.
  std::deque<Written> written_;
  bool writing_done_ = false;
  bool moving_ = false;  // batches are being committed and moved into place
  bool moving_ended_ = false;  // (also when it ended by a failure)
  std::optional<Error> failed_;
  std::function<void(const Error&)> tell_failed_;
  // When the last batch was taken, what its flush cost (its writing, and
  // the last commit), and how long the last commit took.
  Clock::time_point last_take_;
  Clock::duration last_cost_{};
  Clock::duration commit_cost_{};
};

}  // namespace tavro::sync
