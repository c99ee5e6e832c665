// A table of the indices of a list by a hash of each item: open addressing
// in a table at least twice as long as the list, made on every core.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

#include "launcher/sync/pool.h"

namespace tavro::sync {

class IndexTable {
 public:
  static constexpr std::uint32_t kFree = UINT32_MAX;

  // Items 0 to n-1 (fewer than kFree); hash_of(i) is called once for each,
  // on any of the threads. Which slot an index takes may differ from run to
  // run, what a lookup finds does not. Making the table of a 200,000-file
  // mod on one thread was a pause of its own in a sync that changes one
  // file: every hash, and the table's memory touched for the first time.
  template <class Hash>
  void build(std::size_t n, const Hash& hash_of) {
    size_ = std::bit_ceil(2 * n + 1);
    mask_ = size_ - 1;
    slots_.reset(new std::uint32_t[size_]);
    std::uint32_t* const slots = slots_.get();
    run_shared((size_ + kChunk - 1) / kChunk, ThreadBudget::files(), kHelpers, [&](std::size_t c) {
      for (std::size_t s = c * kChunk; s < std::min(size_, (c + 1) * kChunk); ++s) slots[s] = kFree;
    });
    run_shared((n + kChunk - 1) / kChunk, ThreadBudget::files(), kHelpers, [&](std::size_t c) {
      for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
        for (std::size_t at = static_cast<std::size_t>(hash_of(i)) & mask_;; at = (at + 1) & mask_) {
          std::uint32_t free = kFree;
          if (std::atomic_ref<std::uint32_t>(slots[at]).compare_exchange_strong(free, static_cast<std::uint32_t>(i)))
            break;
        }
      }
    });
  }

  bool built() const { return slots_ != nullptr; }

  // The first index on the probe path of `hash` for which is(i) holds, or
  // kFree. Only once the table is built.
  template <class Is>
  std::uint32_t find(std::size_t hash, const Is& is) const {
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t i = slots_[at];
      if (i == kFree || is(i)) return i;
    }
  }

 private:
  static constexpr std::size_t kChunk = 4096;
  static constexpr std::size_t kHelpers = 7;

  std::unique_ptr<std::uint32_t[]> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace tavro::sync
