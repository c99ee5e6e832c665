// Waiting in tests for something that should happen at once, without ever
// hanging: a fault fails the test after the guard instead.
#pragma once

#include <chrono>
#include <functional>

namespace tavro::test {

inline constexpr std::chrono::seconds kWaitGuard{20};

// Polls `done` every millisecond until it holds or `guard` has passed;
// answers whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard = kWaitGuard);

}  // namespace tavro::test
