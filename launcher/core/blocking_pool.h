// Threads for the commands' blocking jobs: idle threads are reused, new ones
// start when all are busy (a sign-in may wait five minutes in one), and a
// thread idle for a while ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "launcher/core/dispatcher.h"

namespace tavro::core {

class BlockingPool : public Executor {
 public:
  explicit BlockingPool(std::chrono::seconds keep_idle = std::chrono::seconds(10)) : keep_idle_(keep_idle) {}
  ~BlockingPool() override;
  // Starts `job` at once on a thread of its own: an idle thread of the pool,
  // else a new one. No job ever waits for another. Throws std::system_error,
  // with the job dropped, when no new thread can be made.
  void run_blocking(std::function<void()> job) override;
  // How many threads wait for a job (tests wait for a pool to be idle).
  int idle_threads() const;

 private:
  void worker();

  std::chrono::seconds keep_idle_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace tavro::core
