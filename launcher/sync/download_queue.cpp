#include "launcher/sync/download_queue.h"

#include <algorithm>
#include <thread>

#include "launcher/core/log.h"

namespace tavro::sync {

std::string DownloadJob::label() const {
  std::string out;
  out.reserve(mod_folder->size() + 1 + file->path.size());
  out.append(*mod_folder).append(1, '/').append(file->path);
  return out;
}

void Workers::mark_shared() {
  // By hash first: only jobs whose labels' hashes meet are compared.
  std::vector<std::pair<std::size_t, std::size_t>> by_hash;  // hash, index
  by_hash.reserve(queue.size());
  std::string label;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const DownloadJob& j = queue[i];
    label.assign(*j.mod_folder).append(1, '/').append(j.file->path);
    by_hash.emplace_back(std::hash<std::string>{}(label), i);
  }
  std::sort(by_hash.begin(), by_hash.end());
  for (std::size_t from = 0; from < by_hash.size();) {
    std::size_t to = from + 1;
    while (to < by_hash.size() && by_hash[to].first == by_hash[from].first) ++to;
    for (std::size_t a = from; a < to; ++a) {
      for (std::size_t b = a + 1; b < to; ++b) {
        DownloadJob& x = queue[by_hash[a].second];
        DownloadJob& y = queue[by_hash[b].second];
        if (x.label() == y.label()) x.shared = y.shared = true;
      }
    }
    from = to;
  }
}

Workers::Take Workers::take(std::size_t index, DownloadJob& job) {
  std::lock_guard g(queue_lock);
  Take got = take_locked(index, job);
  if (got == Take::job) busy.fetch_add(1);
  return got;
}

Workers::Take Workers::take_next(std::size_t index, const DownloadJob* finished, DownloadJob& job) {
  std::lock_guard g(queue_lock);
  if (finished && finished->shared) active.erase(finished->label());
  Take got = take_locked(index, job);
  if (got != Take::job) busy.fetch_sub(1);
  return got;
}

Workers::Take Workers::take_locked(std::size_t index, DownloadJob& job) {
  if (queue.empty() || stop.load(std::memory_order_relaxed)) return Take::end;
  if (paused.load(std::memory_order_relaxed) || index >= streams.load(std::memory_order_relaxed)) return Take::wait;
  auto it = std::find_if(queue.begin(), queue.end(),
                         [&](const DownloadJob& j) { return !j.shared || !active.contains(j.label()); });
  if (it == queue.end()) return Take::wait;
  job = *it;
  queue.erase(it);
  if (job.shared) active.insert(job.label());
  return Take::job;
}

void Workers::release(const DownloadJob& job) {
  if (!job.shared) return;
  std::lock_guard g(queue_lock);
  active.erase(job.label());
}

std::uint64_t Workers::drop_jobs_of(std::size_t mod_index) {
  std::lock_guard g(queue_lock);
  auto before = queue.size();
  std::erase_if(queue, [&](const DownloadJob& j) { return j.mod_index == mod_index; });
  return before - queue.size();
}

std::optional<Error> Placing::add(Item& item) {
  std::unique_lock g(lock_);
  const auto refuse = [&]() -> std::optional<Error> {
    Error why = *failed_;
    g.unlock();
    flusher_.drop(item.file);
    FetchedFile* one = &item.file;
    give_up({&one, 1}, why);
    return *item.file.failure;
  };
  changed_.wait(g, [&] { return held_ < most_ || failed_; });
  if (failed_) return refuse();
  ++held_;
  bool open = item.file.fd.ok() && open_ < descriptors_;
  if (open) ++open_;
  if (item.file.fd.ok() && !open) {
    g.unlock();
    const bool closed = flusher_.close_holding(item.file);
    g.lock();
    if (!closed) {
      // It can't wait closed: it waits for room among those held open (at
      // least one, whatever the budget).
      changed_.wait(g, [&] { return open_ < std::max<std::size_t>(descriptors_, 1) || failed_; });
      if (failed_) {
        --held_;
        changed_.notify_all();
        return refuse();
      }
      ++open_;
    }
  }
  waiting_.push_back(std::move(item));
  changed_.notify_all();
  return std::nullopt;
}

void Placing::close() {
  std::lock_guard g(lock_);
  closed_ = true;
  changed_.notify_all();
}

void Placing::fail(Error e) {
  {
    std::lock_guard g(lock_);
    if (failed_) return;
    failed_ = std::move(e);
    changed_.notify_all();
  }
  if (tell_failed_) tell_failed_(*failed_);
}

void Placing::give_back(Batch& items, const Done& done) {
  std::size_t open = 0;
  std::vector<FetchedFile*> files;
  files.reserve(items.size());
  for (Item& item : items) {
    if (item.file.fd.ok()) ++open;
    flusher_.drop(item.file);
    files.push_back(&item.file);
  }
  Error why("putting the downloaded files in place stopped");
  {
    std::lock_guard g(lock_);
    if (failed_) why = *failed_;
  }
  give_up(files, why);
  const std::size_t n = items.size();
  if (n > 0) done(std::move(items));
  std::lock_guard g(lock_);
  held_ -= n;
  open_ -= open;
  changed_.notify_all();
}

namespace {

// How many times the last flush's cost (its writing and its commit) a batch
// waits for files after the one before was taken.
constexpr int kSpacing = 2;
// The longest a batch waits for files after the one before was taken.
constexpr std::chrono::milliseconds kLongestWait{500};

Error placing_stopped(const std::exception& e) {
  Error error = thread_error("putting the downloaded files in place stopped unexpectedly", e);
  core::log_crash("thread 'sync placing' failed: " + error.to_string());
  return error;
}

}  // namespace

Status Placing::run(const Done& done, const std::function<void(const Error&)>& failed) {
  {
    std::lock_guard g(lock_);
    tell_failed_ = failed;
  }
  std::thread mover;
  try {
    threads_.enter(SyncThread::placing);
    try {
      mover = threads_.start(SyncThread::moving, [this, &done] { moving(done); });
    } catch (const std::exception& e) {
      fail(thread_error("couldn't start putting the downloaded files in place", e));
    }
  } catch (const std::exception& e) {
    fail(placing_stopped(e));
  }
  if (!mover.joinable()) {
    std::lock_guard g(lock_);
    moving_ended_ = true;
  }
  for (;;) {
    Written batch;
    {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) break;
      // After a flush of the whole file system, the next begins once the
      // batch before is renamed (so that it commits those renames too): the
      // batch is taken then, with the files that came meanwhile. Taken as
      // the flush before ended, it would leave them to the flush after.
      if (flusher_.went_whole()) changed_.wait(g, [&] { return (written_.empty() && !moving_) || moving_ended_; });
      // A batch pays for its flush once its files took at least twice as
      // long to come as the last batch's flush took: each flush (a commit of
      // the file system, a pass through the device's queue) costs about as
      // much whatever it holds, and taken as soon as the one before ended,
      // batches stayed as small as one flush's time. It goes at once when no
      // file comes any more, or room for files on their way runs short, and
      // waits no longer than kLongestWait: beside another program's writes a
      // commit takes a second or more, and a batch held back that long left
      // the disk idle while the files came, to write them all after.
      changed_.wait_until(g, last_take_ + std::min<Clock::duration>(kSpacing * last_cost_, kLongestWait),
                          [&] { return closed_ || held_ >= most_ / 2 || failed_; });
      batch.items.swap(waiting_);
      last_take_ = Clock::now();
    }
    // A batch taken once placing has failed, or whose writing fails, goes
    // back to the downloads unplaced (as does every file on its way).
    const bool stopped = [&] {
      std::lock_guard g(lock_);
      return failed_.has_value();
    }();
    if (stopped) {
      give_back(batch.items, done);
      continue;
    }
    std::size_t open = 0;
    Result<std::vector<PendingCommit>> commits = Error("not written");
    try {
      for (Item& item : batch.items) {
        batch.files.push_back(&item.file);
        if (item.file.fd.ok()) ++open;
      }
      // A flush of the whole file system holds the renames of the batch
      // before only when it begins after them.
      const auto settle = [&] {
        std::unique_lock g(lock_);
        changed_.wait(g, [&] { return (written_.empty() && !moving_) || moving_ended_; });
      };
      const auto began = Clock::now();
      commits = flusher_.write(batch.files, settle);
      std::lock_guard g(lock_);
      last_cost_ = Clock::now() - began + commit_cost_;
    } catch (const std::exception& e) {
      commits = placing_stopped(e);
    }
    if (!commits) {
      fail(commits.error());
      give_back(batch.items, done);
      continue;
    }
    batch.commits = std::move(commits).value();
    std::unique_lock g(lock_);
    open_ -= open;
    if (moving_ended_ || failed_) {
      g.unlock();
      give_back(batch.items, done);
      continue;
    }
    // The moving thread takes every batch written while it committed the
    // ones before, and commits them once.
    written_.push_back(std::move(batch));
    changed_.notify_all();
  }
  {
    std::lock_guard g(lock_);
    writing_done_ = true;
    changed_.notify_all();
  }
  if (mover.joinable()) mover.join();
  // Batches the moving thread never took (it ended first).
  for (Written& left : written_) give_back(left.items, done);
  written_.clear();
  std::lock_guard g(lock_);
  if (failed_) return *failed_;
  return {};
}

void Placing::moving(const Done& done) {
  try {
    threads_.enter(SyncThread::moving);
    move_in(done);
  } catch (const std::exception& e) {
    fail(placing_stopped(e));
  }
  std::lock_guard g(lock_);
  moving_ended_ = true;
  moving_ = false;
  changed_.notify_all();
}

// Every batch written since the last commit is taken at once and gets one
// commit per file system: a commit waits for the device (behind another
// program's writes, a good part of a second), and one per batch made the
// commits, not the writes, what the batches waited for. A batch whose moves
// throw half-way keeps what reached its place; the rest are given up, and
// placing ends.
void Placing::move_in(const Done& done) {
  for (;;) {
    std::deque<Written> batches;
    {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return !written_.empty() || writing_done_ || failed_; });
      if (written_.empty() || failed_) return;
      batches.swap(written_);
      moving_ = true;
      changed_.notify_all();
    }
    std::size_t n = 0;
    try {
      std::vector<Flusher::WrittenBatch> written;
      for (Written& batch : batches) written.push_back({batch.files, &batch.commits});
      const auto began = Clock::now();
      flusher_.commit(written);
      {
        std::lock_guard g(lock_);
        commit_cost_ = Clock::now() - began;
      }
      for (Written& batch : batches) move_into_place(batch.files, {}, flusher_);
    } catch (const std::exception& e) {
      fail(placing_stopped(e));
      std::lock_guard g(lock_);
      for (Written& batch : batches) give_up(batch.files, *failed_);
    }
    for (Written& batch : batches) {
      n += batch.items.size();
      done(std::move(batch.items));
    }
    std::lock_guard g(lock_);
    held_ -= n;
    moving_ = false;
    changed_.notify_all();
    if (failed_) return;
  }
}

}  // namespace tavro::sync
