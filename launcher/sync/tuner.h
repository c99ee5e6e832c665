// Picks the number of parallel download streams from measured throughput:
// climbs 1, 2, 4, 6, 8, 10 while each step is clearly faster, then settles,
// and now and then tries one step up and one step down again.
#pragma once

#include <cstdint>
#include <optional>

#include "launcher/core/sync_job.h"

namespace tavro::sync {

using core::StreamMode;

inline constexpr std::uint64_t kMaxStreams = 10;

class StreamTuner {
 public:
  enum class State { climb, settled, trial, fixed };

  explicit StreamTuner(StreamMode mode);

  // Feeds one throughput sample (bytes per second) and gives the stream count
  // to use from now on.
  std::uint64_t tune(double sample);

  std::uint64_t current() const { return current_; }
  // The count worth remembering for the next run: the best one, once the
  // tuner was fed and is not fixed.
  std::optional<std::uint64_t> learned() const;

  State state() const { return state_; }
  std::uint64_t best() const { return best_; }
  double best_rate() const { return best_rate_; }

 private:
  void settle(std::uint64_t count);
  void climb_from_current();
  void reprobe();

  std::uint64_t current_ = 1;
  std::uint64_t best_ = 1;
  double best_rate_ = 0;
  State state_ = State::climb;
  bool trial_up_ = false;
  std::uint32_t samples_ = 0;
  std::uint32_t lows_ = 0;
  bool used_ = false;
};

// The ladder's neighbours of a count (0 when there is none).
std::uint64_t step_up(std::uint64_t count);
std::uint64_t step_down(std::uint64_t count);

}  // namespace tavro::sync
