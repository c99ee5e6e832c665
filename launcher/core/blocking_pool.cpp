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
  if (idle_ > 0) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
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
