#include "launcher/sync/download_queue.h"

#include <algorithm>

namespace tavro::sync {

Workers::Take Workers::take(std::size_t index, DownloadJob& job) {
  std::lock_guard g(queue_lock);
  Take got = take_locked(index, job);
  if (got == Take::job) busy.fetch_add(1);
  return got;
}

Workers::Take Workers::take_next(std::size_t index, const std::string* finished, DownloadJob& job) {
  std::lock_guard g(queue_lock);
  if (finished) active.erase(*finished);
  Take got = take_locked(index, job);
  if (got != Take::job) busy.fetch_sub(1);
  return got;
}

Workers::Take Workers::take_locked(std::size_t index, DownloadJob& job) {
  if (queue.empty() || stop.load(std::memory_order_relaxed)) return Take::end;
  if (paused.load(std::memory_order_relaxed) || index >= streams.load(std::memory_order_relaxed)) return Take::wait;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const DownloadJob& j) { return !active.contains(j.label); });
  if (it == queue.end()) return Take::wait;
  job = std::move(*it);
  queue.erase(it);
  active.insert(job.label);
  return Take::job;
}

void Workers::release(const std::string& label) {
  std::lock_guard g(queue_lock);
  active.erase(label);
}

std::uint64_t Workers::drop_jobs_of(std::size_t mod_index) {
  std::lock_guard g(queue_lock);
  auto before = queue.size();
  std::erase_if(queue, [&](const DownloadJob& j) { return j.mod_index == mod_index; });
  return before - queue.size();
}

void Placing::add(Item item) {
  std::unique_lock g(lock_);
  changed_.wait(g, [&] { return held_ < backlog_; });
  ++held_;
  waiting_.push_back(std::move(item));
  changed_.notify_all();
}

void Placing::close() {
  std::lock_guard g(lock_);
  closed_ = true;
  changed_.notify_all();
}

void Placing::run(const Done& done) {
  std::vector<Item> batch;
  std::vector<FetchedFile*> files;
  for (;;) {
    {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) return;
      batch.swap(waiting_);
    }
    files.clear();
    for (Item& item : batch) files.push_back(&item.file);
    std::vector<Status> results = put_in_place(files, flusher_);
    for (std::size_t i = 0; i < batch.size(); ++i) done(batch[i], std::move(results[i]));
    {
      std::lock_guard g(lock_);
      held_ -= batch.size();
      changed_.notify_all();
    }
    batch.clear();
  }
}

}  // namespace tavro::sync
