/*
 * Polls against a steady clock, which changes to the system time don't affect.
 */
#include "tests/support/wait.h"

#include <thread>

namespace tavro::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  // `done` runs before the deadline check, so even a zero guard polls once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavro::test
