// Local peers that keep sending bytes with no line feed, each connecting
// again as soon as it is dropped: the load a listener must serve its real
// clients through.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tavro::test {

class PumpingPeers {
 public:
  // `count` peers, each on a thread of its own, to 127.0.0.1:`port`.
  PumpingPeers(std::uint16_t port, int count);
  ~PumpingPeers();
  PumpingPeers(const PumpingPeers&) = delete;
  PumpingPeers& operator=(const PumpingPeers&) = delete;

  // Connections made so far, by all of them.
  std::uint64_t connections() const { return connections_.load(); }
  // Ends every peer's connection and thread.
  void stop();

 private:
  void pump(std::uint16_t port);

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tavro::test
