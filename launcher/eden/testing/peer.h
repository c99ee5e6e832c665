// A plain loopback client that plays the game's side of the bridge in
// tests, byte by byte: whatever it is told to send, nothing more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::eden::test {

class Peer {
 public:
  // Connects to 127.0.0.1:`port`; a connect that isn't answered within
  // `connect_within` (when given) leaves the peer unconnected.
  explicit Peer(std::uint16_t port, std::chrono::milliseconds connect_within = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // The next line without its line feed; nothing when the launcher closed
  // the connection or nothing came within `within`.
  std::optional<std::string> read_line(std::chrono::milliseconds within = std::chrono::seconds(20));
  // Bytes the launcher sent that wait unread in this peer's socket.
  std::size_t unread() const;
  // Whether the launcher closed the connection within `within`.
  bool closed_within(std::chrono::milliseconds within = std::chrono::seconds(20));
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
  bool ended_ = false;
};

}  // namespace tavro::eden::test
