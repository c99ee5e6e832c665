// Threads the launcher starts: ones nobody waits for, and helpers over a list.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/result.h"

namespace tavro::core {

// Starts `body` on a thread of its own that nobody waits for, run as
// guard_thread runs it (an exception that escapes is a logged crash). When
// the system can't make a thread (its limit on threads or processes reached)
// `body` never runs and the failure is the system's reason, for the caller to
// answer or log: nothing is thrown, so no caller can end the launcher by
// forgetting to catch it.
[[nodiscard]] Status start_detached(std::string name, std::function<void()> body);

// start_detached for work nobody answers for (a loop of the launcher's own):
// a thread the system can't make is logged at ERROR, "couldn't start the
// thread '<name>': <why>", and the launcher goes on without that work.
// Whether it started.
bool start_detached_or_log(std::string name, std::function<void()> body);

// Runs work(i) for every i below n on up to max_threads threads, the calling
// thread among them, each taking the next index until none is left; returns
// when all are done. Each index is taken exactly once, so work(i) may write
// the i-th slot of a result list without a lock. A helper the system can't
// make only leaves the work to fewer threads: the calling one does it all
// when there is no other.
template <class Work>
void run_pool(std::size_t n, std::size_t max_threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  auto take = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < std::min(n, max_threads); ++t) {
    try {
      helpers.emplace_back(take);
    } catch (const std::system_error&) {
      break;
    }
  }
  take();
}

}  // namespace tavro::core
