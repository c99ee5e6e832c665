// Clocks for tests of the game launch that move only when the test moves
// them: the run's steady clock and the wall clock.
#pragma once

#include <chrono>
#include <functional>

namespace tavro::game::test {

struct TestClock {
  std::chrono::steady_clock::time_point now{};
  std::function<std::chrono::steady_clock::time_point()> clock() {
    return [this] { return now; };
  }
};

struct WallClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  std::function<std::chrono::system_clock::time_point()> clock() {
    return [this] { return now; };
  }
};

}  // namespace tavro::game::test
