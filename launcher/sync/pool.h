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

}  // namespace tavro::sync
