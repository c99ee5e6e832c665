// The download phase's queue of files and what its workers share with the
// sync thread: the flags they follow, the stream count and how many of them
// are inside a download.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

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

  std::filesystem::path target() const { return *folder / file->path; }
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
  // partial file, so such a job waits until the first has ended.
  std::set<std::string> active;

  enum class Take { job, wait, end };

  // Worker `index` takes the first job it may run: `end` once the queue is
  // empty or the phase stops, `wait` while paused, while its index is not
  // below `streams` or while every queued file is being downloaded.
  Take take(std::size_t index, DownloadJob& job);

  // The same for a worker that has just ended the download of `finished`:
  // it hands its place in `busy` straight on to the job it takes, and gives
  // it up only when it takes none. The control loop looks at `busy` when the
  // worker's event for the ended file wakes it; a worker going from one file
  // to the next must not show there as a slot standing idle (with small
  // files on a link with some delay it did at most ticks, and the tuner,
  // fed nothing, kept one stream).
  Take take_next(std::size_t index, const std::string& finished, DownloadJob& job);

  // Takes this mod's queued jobs out; gives how many.
  std::uint64_t drop_jobs_of(std::size_t mod_index);

 private:
  Take take_locked(std::size_t index, DownloadJob& job);
};

}  // namespace tavro::sync
