#include "launcher/core/blocking_pool.h"

#include <thread>

#include "launcher/core/log.h"

namespace tavro::core {

BlockingPool::~BlockingPool() {
  std::unique_lock guard(lock_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(guard, [&] { return threads_ == 0; });
}

void BlockingPool::run_blocking(std::function<void()> job) {
  std::lock_guard guard(lock_);
  queue_.push_back(std::move(job));
  // Every idle thread takes one job. A thread that was woken but has not
  // taken its job yet still counts as idle, so a job beyond the idle threads
  // gets a thread of its own rather than waiting behind another job.
  if (queue_.size() <= static_cast<std::size_t>(idle_)) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { worker(); }).detach();
  } catch (...) {
    // No thread to be had: the job isn't left queued for a thread that never
    // comes, and the caller hears of it.
    --threads_;
    queue_.pop_back();
    throw;
  }
}

int BlockingPool::idle_threads() const {
  std::lock_guard guard(lock_);
  return idle_;
}

void BlockingPool::worker() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      guard_thread("command job", job);
      guard.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = wake_.wait_for(guard, keep_idle_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  if (--threads_ == 0) all_done_.notify_all();
}

}  // namespace tavro::core
