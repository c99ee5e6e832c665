// The clock, waits and threads of a sync, injectable so tests neither sleep
// through real periods nor depend on the machine's speed, and can have a
// thread fail where the system would.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/result.h"

namespace tavro::sync {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The sync's own threads, by what they do.
enum class SyncThread {
  manifest,  // fetches the mods' file lists
  worker,    // downloads files
  placing,   // writes batches of fetched files to the disk
  moving,    // commits each batch and moves its files into place
  flushing,  // flushes single files of a batch side by side
};

// What tests change about the sync's threads; the launcher sets none.
struct ThreadHooks {
  // Called before each thread is made: what it throws stands for a thread
  // the system could not make (std::system_error, as std::thread throws).
  std::function<void(SyncThread)> making;
  // Called first on each thread, inside what catches its failures: what it
  // throws stands for an exception of the thread's own work.
  std::function<void(SyncThread)> started;

  void enter(SyncThread kind) const {
    if (started) started(kind);
  }
  // A thread of `kind` running `body`, which catches its own failures (and
  // calls enter() among them). Throws std::system_error when none can be made.
  template <class Thread = std::thread, class Body>
  Thread start(SyncThread kind, Body&& body) const {
    if (making) making(kind);
    return Thread(std::forward<Body>(body));
  }
};

// What a thread that could not be made, or whose work threw, leaves to say.
Error thread_error(const std::string& what, const std::exception& e);

struct SyncTiming {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(milliseconds)> sleep;  // defaults to a real sleep
  // The pause and cancel flags are looked at this often while waiting.
  milliseconds poll{100};
  ThreadHooks threads;  // tests only

  void wait(milliseconds d) const;
  // Waits `d` in poll-sized steps; false when `cancel` was set meanwhile.
  bool wait_unless(milliseconds d, const std::atomic<bool>& cancel) const;
};

}  // namespace tavro::sync
