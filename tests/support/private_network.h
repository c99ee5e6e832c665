// Tests that bind a port a protocol fixes run in a network namespace of
// their own (tests/support/run_in_private_network.sh), which says so in
// TAVRO_PRIVATE_NETWORK; anywhere else another program may hold the port.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tavro::test {

inline bool in_private_network() {
  const char* v = std::getenv("TAVRO_PRIVATE_NETWORK");
  return v && std::string_view(v) == "1";
}

}  // namespace tavro::test

// Skips the test unless it runs in a network namespace of its own.
#define TAVRO_NEEDS_PRIVATE_NETWORK(port)                                                                        \
  do {                                                                                                           \
    if (!::tavro::test::in_private_network())                                                                    \
      GTEST_SKIP() << "binds the fixed port 127.0.0.1:" << (port)                                                \
                   << ", which another program may hold: it runs only in a network namespace of its own, which " \
                      "run_in_private_network.sh makes when the tests run as root";                              \
  } while (false)
