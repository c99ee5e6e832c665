// How often the window loads its page again after the page's web process
// ended under it (a crash, a kill, the system short of memory). A page that
// keeps taking its process down must not keep the machine busy and the
// player looking at a window that flashes: past the budget the window shows
// a plain message instead.
#pragma once

#include <chrono>
#include <deque>

namespace tavro::shell {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Whether the page may be loaded again at `now`, which then counts: at
  // most kMaxReloads times within any kWindow.
  bool take(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace tavro::shell
