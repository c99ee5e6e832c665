// Picks the number of parallel download streams from measured throughput:
// climbs 1, 2, 4, 6, 8, 10 while each step is clearly faster, then settles,
// and now and then tries one step up and one step down again. A sync that
// knows no count starts near the top instead and steps down while fewer
// streams are as fast (see Start).
#pragma once

#include <cstdint>
#include <optional>

#include "launcher/core/sync_job.h"

namespace tavro::sync {

using core::StreamMode;

inline constexpr std::uint64_t kMaxStreams = 10;
// Where a sync's automatic count begins: one rung below the top.
inline constexpr std::uint64_t kStartFromAbove = 8;

class StreamTuner {
 public:
  enum class State { climb, descend, settled, trial, fixed };
  // Where an automatic count begins. The speed test measures the ladder from
  // one stream up. A sync starts from above: a count above what the link
  // needs costs about nothing (the streams share the link), one below it
  // costs the whole gap for as long as it lasts: each window spent climbing
  // from 1 runs at a fraction of the link, each one spent stepping down at
  // nearly its full rate, but for the last step, the one that costs.
  enum class Start { from_one, from_above };

  explicit StreamTuner(StreamMode mode, Start start = Start::from_one);

  // Feeds one throughput sample (bytes per second) and gives the stream count
  // to use from now on.
  std::uint64_t tune(double sample);

  std::uint64_t current() const { return current_; }
  // The count worth remembering for the next run: the best one, once the
  // tuner was fed and is not fixed.
  std::optional<std::uint64_t> learned() const;
  // Still looking for its count (climbing or stepping down): each sample
  // decides a step.
  bool searching() const { return state_ == State::climb || state_ == State::descend; }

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
  // Started from above and not yet stepped down: the first step up that
  // does not pay turns to stepping down rather than settling.
  bool descend_next_ = false;
  std::uint32_t samples_ = 0;
  std::uint32_t lows_ = 0;
  bool used_ = false;
};

// The ladder's neighbours of a count (0 when there is none).
std::uint64_t step_up(std::uint64_t count);
std::uint64_t step_down(std::uint64_t count);

}  // namespace tavro::sync
