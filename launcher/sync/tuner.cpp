#include "launcher/sync/tuner.h"

#include <algorithm>
#include <utility>

namespace tavro::sync {

namespace {
constexpr double kImprovement = 1.08;
constexpr double kLow = 0.75;
constexpr std::uint32_t kReprobeEvery = 20;
// Stepping down, fewer streams are as fast when they keep this share of the
// reference: the search then settles at most 3 % below the fastest count it
// kept, where the 8 % a step up must gain would let it settle up to 8 % below.
constexpr double kAsFast = 0.97;
}  // namespace

std::uint64_t step_up(std::uint64_t count) {
  if (count >= kMaxStreams) return 0;
  if (count <= 1) return 2;
  return count % 2 == 0 ? count + 2 : count + 1;
}

std::uint64_t step_down(std::uint64_t count) {
  if (count <= 1) return 0;
  if (count == 2) return 1;
  return count % 2 == 0 ? count - 2 : count - 1;
}

StreamTuner::StreamTuner(StreamMode mode, Start start) {
  std::uint64_t n = std::clamp<std::uint64_t>(mode.count, 1, kMaxStreams);
  switch (mode.kind) {
    case StreamMode::Kind::automatic:
      if (start == Start::from_above) {
        current_ = best_ = kStartFromAbove;
        descend_next_ = true;
      } else {
        current_ = best_ = 1;
      }
      break;
    case StreamMode::Kind::learned:
      current_ = best_ = n;
      break;
    case StreamMode::Kind::fixed:
      current_ = best_ = n;
      state_ = State::fixed;
      break;
  }
}

std::optional<std::uint64_t> StreamTuner::learned() const {
  if (!used_ || state_ == State::fixed) return std::nullopt;
  return best_;
}

void StreamTuner::settle(std::uint64_t count) {
  current_ = count;
  state_ = State::settled;
  samples_ = 0;
  lows_ = 0;
}

void StreamTuner::climb_from_current() {
  if (std::uint64_t up = step_up(current_)) {
    current_ = up;
    state_ = State::climb;
  } else {
    settle(current_);
  }
}

void StreamTuner::reprobe() {
  if (std::uint64_t up = step_up(best_)) {
    current_ = up;
    trial_up_ = true;
  } else {
    current_ = step_down(best_);
    trial_up_ = false;
  }
  state_ = State::trial;
}

std::uint64_t StreamTuner::tune(double x) {
  if (state_ == State::fixed) return current_;
  used_ = true;
  switch (state_) {
    case State::climb: {
      const bool first = best_rate_ == 0;
      // Only the step up from where a search from above began turns down.
      const bool may_descend = std::exchange(descend_next_, descend_next_ && first);
      if (first || x > kImprovement * best_rate_) {
        best_ = current_;
        best_rate_ = x;
        climb_from_current();
      } else if (std::uint64_t down = may_descend ? step_down(best_) : 0) {
        current_ = down;
        state_ = State::descend;
      } else {
        settle(best_);
      }
      break;
    }
    case State::descend:
      // The reference stays the fastest rate of a count kept, so a run of
      // steps each a little slower never adds up to more than kAsFast.
      if (x >= kAsFast * best_rate_) {
        best_ = current_;
        best_rate_ = std::max(best_rate_, x);
        if (std::uint64_t down = step_down(current_))
          current_ = down;
        else
          settle(current_);
      } else {
        settle(best_);
      }
      break;
    case State::settled: {
      bool low = x < kLow * best_rate_;
      if (low && lows_ >= 1) {
        best_rate_ = x;
        reprobe();
        break;
      }
      if (low) {
        lows_ = 1;
      } else {
        best_rate_ = (x + best_rate_) / 2;
        lows_ = 0;
      }
      if (++samples_ >= kReprobeEvery) reprobe();
      break;
    }
    case State::trial:
      if (x > kImprovement * best_rate_) {
        best_ = current_;
        best_rate_ = x;
        if (trial_up_)
          climb_from_current();
        else
          settle(current_);
      } else if (trial_up_) {
        if (std::uint64_t down = step_down(best_)) {
          current_ = down;
          trial_up_ = false;
        } else {
          settle(1);
        }
      } else {
        settle(best_);
      }
      break;
    case State::fixed:
      break;
  }
  return current_;
}

}  // namespace tavro::sync
