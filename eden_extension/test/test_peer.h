// Test doubles for the launcher's side of the bridge: a loopback listener that
// plays the launcher, and a pause that the test releases by hand, so that no
// test waits through the real 2 s between connection attempts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "eden_extension/src/platform.h"
#include "tests/support/wait.h"

namespace tavro::eden::test {

// How long a test waits for something that should happen at once before it
// gives up, so that a fault fails the test instead of hanging it.
inline constexpr auto kGuard = std::chrono::seconds(20);

using tavro::test::wait_until;

class TestConnection {
 public:
  explicit TestConnection(Socket socket) : socket_(std::move(socket)) {}

  // The next line without its line feed; nothing when the stream ended.
  std::optional<std::string> read_line();
  // Whether the peer closed the connection (nothing more to read).
  bool peer_closed();
  void write(std::string_view bytes);
  void close() { socket_.close(); }

 private:
  bool fill();
  Socket socket_;
  std::string buf_;
};

class TestListener {
 public:
  TestListener();  // on 127.0.0.1, with a port the system chooses
  std::uint16_t port() const { return port_; }
  // The next connection; nothing when none came within kGuard.
  std::optional<TestConnection> accept();
  // Accepts until a connection opens with this token's opening line, and
  // returns it with that line consumed. Connections of other tokens (left
  // over from other extension instances in the process) are dropped.
  std::optional<TestConnection> accept_client(std::string_view token);
  void close() { socket_.close(); }

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

class TestPause {
 public:
  // The hook for the connection loop.
  std::function<bool()> hook();
  // Waits until `n` pauses have begun in total.
  bool wait_for_pauses(int n);
  // Lets the oldest waiting pause end, so the loop tries again.
  void release();
  // Every pause ends the loop from now on.
  void stop();

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    int begun = 0;
    int released = 0;
    bool stopped = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tavro::eden::test
