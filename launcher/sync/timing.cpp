#include "launcher/sync/timing.h"

#include <algorithm>
#include <thread>

namespace tavro::sync {

void SyncTiming::wait(milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

bool SyncTiming::wait_unless(milliseconds d, const std::atomic<bool>& cancel) const {
  while (d > milliseconds::zero()) {
    if (cancel.load(std::memory_order_relaxed)) return false;
    milliseconds step = std::min(d, poll);
    wait(step);
    d -= step;
  }
  return !cancel.load(std::memory_order_relaxed);
}

}  // namespace tavro::sync
