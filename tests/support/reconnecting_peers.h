// Many cheap local peers, each sending a few bytes the moment it connects
// and connecting again as soon as the listener closes it: no bandwidth and
// no pumping, only connections, which the listener's queue must keep room
// for its real clients through. Flood tests run in a network namespace of
// their own (tests/support/run_in_private_network.sh).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_network.h"

namespace tavro::test {

class ReconnectingPeers {
 public:
  // `count` peers to 127.0.0.1:`port`, shared out among `threads` threads
  // with non-blocking sockets; each sends `first` once connected.
  ReconnectingPeers(std::uint16_t port, std::size_t count, std::string first, std::size_t threads = 2);
  ~ReconnectingPeers();
  ReconnectingPeers(const ReconnectingPeers&) = delete;
  ReconnectingPeers& operator=(const ReconnectingPeers&) = delete;

  // Connections made so far, by all of them.
  std::uint64_t connections() const { return connections_.load(); }
  // Connections the listener closed so far (each is made again at once).
  std::uint64_t closed() const { return closed_.load(); }
  // Ends every peer's connection and thread.
  void stop();

 private:
  void run(std::uint16_t port, std::size_t count);

  std::string first_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::vector<std::thread> threads_;
};

// How many times a listener of this network namespace turned a connection
// away because its queue was full (the system's ListenOverflows count): the
// client's connect then waits a second or more for its retry.
std::uint64_t listen_overflows();

}  // namespace tavro::test

// Skips a flood test unless it runs in a network namespace of its own: its
// thousands of loopback connections would otherwise compete with every other
// test on the machine for ports and the kernel's queues.
#define TAVRO_FLOOD_NEEDS_PRIVATE_NETWORK()                                                              \
  do {                                                                                                   \
    if (!::tavro::test::in_private_network())                                                            \
      GTEST_SKIP() << "a flood of local connections runs only in a network namespace of its own, which " \
                      "run_in_private_network.sh makes when the tests run as root";                      \
  } while (false)
