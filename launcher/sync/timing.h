// The clock and waits of a sync, injectable so tests neither sleep through
// real periods nor depend on the machine's speed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace tavro::sync {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SyncTiming {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(milliseconds)> sleep;  // defaults to a real sleep
  // The pause and cancel flags are looked at this often while waiting.
  milliseconds poll{100};

  void wait(milliseconds d) const;
  // Waits `d` in poll-sized steps; false when `cancel` was set meanwhile.
  bool wait_unless(milliseconds d, const std::atomic<bool>& cancel) const;
};

}  // namespace tavro::sync
