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

void Placing::add(Item item) {
  std::unique_lock g(lock_);
  changed_.wait(g, [&] { return held_ < most_; });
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
      changed_.wait(g, [&] { return open_ < std::max<std::size_t>(descriptors_, 1); });
      ++open_;
    }
  }
  waiting_.push_back(std::move(item));
  changed_.notify_all();
}

void Placing::close() {
  std::lock_guard g(lock_);
  closed_ = true;
  changed_.notify_all();
}

void Placing::run(const Done& done) {
  std::thread mover([&] {
    core::guard_thread("sync placing", [&] { move_in(done); });
    std::lock_guard g(lock_);
    moving_ended_ = true;
    changed_.notify_all();
  });
  for (;;) {
    Written batch;
    std::size_t open = 0;
    {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) break;
      batch.items.swap(waiting_);
    }
    for (Item& item : batch.items) {
      batch.files.push_back(&item.file);
      if (item.file.fd.ok()) ++open;
    }
    // A flush of the whole file system holds the renames of the batch
    // before only when it begins after them.
    const auto settle = [&] {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return (!written_ && !moving_) || moving_ended_; });
    };
    batch.commits = flusher_.write(batch.files, settle);
    std::unique_lock g(lock_);
    open_ -= open;
    // The batch before must have left for its commit: at most one waits for
    // it while the next is written.
    changed_.wait(g, [&] { return !written_ || moving_ended_; });
    if (moving_ended_) break;
    written_ = std::move(batch);
    changed_.notify_all();
  }
  {
    std::lock_guard g(lock_);
    writing_done_ = true;
    changed_.notify_all();
  }
  mover.join();
}

void Placing::move_in(const Done& done) {
  for (;;) {
    Written batch;
    {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return written_ || writing_done_; });
      if (!written_) return;
      batch = std::move(*written_);
      written_.reset();
      moving_ = true;
      changed_.notify_all();
    }
    move_into_place(batch.files, batch.commits, flusher_);
    const std::size_t n = batch.items.size();
    done(std::move(batch.items));
    std::lock_guard g(lock_);
    held_ -= n;
    moving_ = false;
    changed_.notify_all();
  }
}

}  // namespace tavro::sync
