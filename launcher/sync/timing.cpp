/*
 * Turns a thread's failure into the sync's error and gives the waits their real or injected sleep.
 * The cancellable wait is built on the plain one, so a test's sleep drives both.
 */
#include "launcher/sync/timing.h"

#include <algorithm>
#include <thread>

#include "launcher/platform/files.h"

namespace tavro::sync {

Error thread_error(const std::string& what, const std::exception& e) {
  // A thread that could not be made says why as the system does.
  if (const auto* system = dynamic_cast<const std::system_error*>(&e);
      system && (system->code().category() == std::generic_category() ||
                 system->code().category() == std::system_category()))
    return Error(what).caused_by(platform::os_error_text(system->code().value()));
  return Error(what).caused_by(e.what());
}

void SyncTiming::wait(milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

bool SyncTiming::wait_unless(milliseconds d, const std::atomic<bool>& cancel) const {
  // With poll at 100 ms, a wait of 250 ms runs as 100, 100 and 50.
  while (d > milliseconds::zero()) {
    if (cancel.load(std::memory_order_relaxed)) return false;
    milliseconds step = std::min(d, poll);
    wait(step);
    d -= step;
  }
  return !cancel.load(std::memory_order_relaxed);
}

}  // namespace tavro::sync
