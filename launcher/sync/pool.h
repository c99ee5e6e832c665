// Work over a list of items on a few scoped threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tavro::sync {

// Runs work(i) for every i below n on min(max(n, 1), max_threads) threads,
// each taking the next index until none is left; returns when all are done.
// Each index is taken exactly once, so work(i) may write the i-th slot of a
// result list without a lock.
template <class Work>
void run_pool(std::size_t n, std::size_t max_threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::size_t threads = std::min(std::max<std::size_t>(n, 1), max_threads);
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
    });
  }
}

// Helper threads that work inside other work shares: the files of a mod are
// looked at and hashed on helpers, while several mods may be checked at once
// (and a status check may run beside a sync). Taking from one budget keeps
// the helpers of all of them to the machine's cores, and a single large mod
// still gets every core.
class ThreadBudget {
 public:
  explicit ThreadBudget(std::size_t threads) : free_(static_cast<std::ptrdiff_t>(threads)) {}
  // One helper, when one is free.
  bool try_take() {
    std::ptrdiff_t n = free_.load(std::memory_order_relaxed);
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
    return false;
  }
  void give() { free_.fetch_add(1, std::memory_order_release); }

  // The process's budget for work on files: with the thread that asks, one
  // thread per core.
  static ThreadBudget& files() {
    static ThreadBudget budget(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return budget;
  }

 private:
  std::atomic<std::ptrdiff_t> free_;
};

// Runs work(i) for every i below n on the calling thread and on up to
// `max_helpers` helpers taken from `budget`: before each item the caller adds
// a helper when items are left and the budget has one, so work that starts
// while the budget is spent still spreads once others give theirs back.
// Returns when every item is done; each index is taken exactly once.
template <class Work>
void run_shared(std::size_t n, ThreadBudget& budget, std::size_t max_helpers, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> helpers;
  helpers.reserve(max_helpers);
  auto helper = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
    budget.give();
  };
  for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
    while (helpers.size() < max_helpers && next.load(std::memory_order_relaxed) < n && budget.try_take())
      helpers.emplace_back(helper);
    work(i);
  }
}

}  // namespace tavro::sync
