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
#include <string>
#include <unordered_set>

#include "launcher/sync/download.h"
#include "launcher/sync/manifest.h"

namespace tavro::sync {

// One file to download. It points into its mod's plan, which outlives the
// download phase, so a queue of many thousand small files stays small.
struct DownloadJob {
  std::string label;  // the mod's folder, "/", the file's path: one label, one file on disk
  const ManifestFile* file = nullptr;
  const std::filesystem::path* folder = nullptr;  // the mod's folder, which safe_join accepted the path under
  std::size_t mod_index = 0;
  std::int64_t mod_id = 0;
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
  // Labels being downloaded now: a manifest that lists one path twice (or
  // two mods sharing a folder) must never run two downloads into one
  // partial file, so such a job waits until the first has ended. Looked up
  // by hash: every file passes through it three times, and the labels share
  // a long start (the mod's folder) that an ordered search would compare at
  // every step.
  std::unordered_set<std::string> active;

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
  // kept one stream). `finished`, when given, is the label of the ended
  // download, which is no longer running (see release()).
  Take take_next(std::size_t index, const std::string* finished, DownloadJob& job);

  // The file of `label` is no longer being downloaded: a job of the same
  // label may run. A fetched file still waiting to be put in place counts
  // as running, so its partial file is never opened by another job.
  void release(const std::string& label);

  // Takes this mod's queued jobs out; gives how many.
  std::uint64_t drop_jobs_of(std::size_t mod_index);

 private:
  Take take_locked(std::size_t index, DownloadJob& job);
};

// Fetched files on their way into place. Workers hand each file over as its
// bytes are complete and checked, and go on with the next download; one
// thread takes everything waiting at once and puts it in place with a single
// flush (put_in_place), so the more files arrive while one batch is flushed,
// the larger the next. A file handed over is always put in place, also after
// a stop: its bytes are all there and checked, and its flush is brief.
class Placing {
 public:
  struct Item {
    FetchedFile file;
    DownloadJob job;
    std::int64_t reported = 0;  // what the download counted of it
  };
  using Done = std::function<void(Item& item, Status result)>;

  // At most `backlog` files are on their way at a time (each holds its
  // partial file open); a worker handing over one more waits.
  explicit Placing(std::size_t backlog, FlushSteps steps = {}) : backlog_(backlog), flusher_(std::move(steps)) {}

  void add(Item item);
  // No file comes any more: run() returns once every file has its outcome.
  void close();
  // Puts the files in place as they come, batch after batch, and calls
  // `done` for each, in the order they were handed over.
  void run(const Done& done);

 private:
  const std::size_t backlog_;
  Flusher flusher_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Item> waiting_;
  std::size_t held_ = 0;  // handed over and not yet done
  bool closed_ = false;
};

}  // namespace tavro::sync
