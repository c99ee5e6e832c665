/*
 * Plays the launcher's end of the bridge over real loopback sockets and gates the connection
 * loop's pauses by hand. TestListener accepts a connection and hands its socket to a
 * TestConnection, which collects raw chunks in a buffer and cuts lines from it. Waits for a
 * connection or for data go through select with kGuard as the limit. TestPause works apart from
 * the sockets: its hook and the test's thread meet on one mutex-guarded state.
 */
#include "eden_extension/test/test_peer.h"

#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

namespace tavro::eden::test {

namespace {

#ifdef _WIN32
using socklen = int;
#else
using socklen = socklen_t;
#endif

// Whether the socket has something to read (or a connection to accept)
// within kGuard.
bool readable(NativeSocket s) {
  // select overwrites the set, and on some systems the timeout too, so both are built anew for
  // each call.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kGuard).count();
  return ::select(static_cast<int>(s + 1), &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

// False stands for a timeout, an end of stream or a read error; only the timeout also records a
// test failure.
bool TestConnection::fill() {
  if (!readable(socket_.native())) {
    ADD_FAILURE() << "the extension neither wrote nor closed in time";
    return false;
  }
  char chunk[65536];
  auto n = socket_.read_some(chunk, sizeof chunk);
  if (!n || *n == 0) return false;
  buf_.append(chunk, *n);
  return true;
}

// Bytes after the line feed stay buffered: after "a\nb" arrives, this returns "a" and keeps "b"
// for the next call.
std::optional<std::string> TestConnection::read_line() {
  for (;;) {
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// Unread bytes, even a partial last line, make this false.
bool TestConnection::peer_closed() {
  while (fill()) {
  }
  return buf_.empty();
}

void TestConnection::write(std::string_view bytes) {
  auto written = socket_.write_all(bytes);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
}

TestListener::TestListener() {
  auto started = start_sockets();
  EXPECT_TRUE(started.ok());
  socket_ = Socket(static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, 0)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen len = sizeof addr;
  // The steps short-circuit in order, and getsockname writes the chosen port over the 0 in addr.
  bool ok = socket_.is_open() &&
            ::bind(socket_.native(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(socket_.native(), 16) == 0 &&
            ::getsockname(socket_.native(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  EXPECT_TRUE(ok) << "cannot listen on the loopback address";
  port_ = ntohs(addr.sin_port);
}

std::optional<TestConnection> TestListener::accept() {
  if (!readable(socket_.native())) return std::nullopt;
  auto s = ::accept(socket_.native(), nullptr, nullptr);
  Socket accepted(static_cast<NativeSocket>(s));
  if (!accepted.is_open()) return std::nullopt;
  return TestConnection(std::move(accepted));
}

std::optional<TestConnection> TestListener::accept_client(std::string_view token) {
  std::string expected = R"({"token":")" + std::string(token) + R"(","version":"0.1.0"})";
  // Each round waits up to kGuard afresh, so stray connections lengthen the total wait.
  for (;;) {
    auto c = accept();
    if (!c) return std::nullopt;
    if (c->read_line() == expected) return c;
  }
}

std::function<bool()> TestPause::hook() {
  // The hook holds its own reference to the state, so it may outlive the TestPause.
  return [shared = shared_] {
    std::unique_lock lock(shared->lock);
    // Pauses are numbered from 1 and end in that order: with two begun and one released, the first
    // returns and the second waits. A release made early is kept for the next pause.
    int mine = ++shared->begun;
    shared->changed.notify_all();
    shared->changed.wait(lock, [&] { return shared->stopped || shared->released >= mine; });
    return !shared->stopped;
  };
}

bool TestPause::wait_for_pauses(int n) {
  std::unique_lock lock(shared_->lock);
  return shared_->changed.wait_for(lock, kGuard, [&] { return shared_->begun >= n; });
}

void TestPause::release() {
  std::lock_guard lock(shared_->lock);
  ++shared_->released;
  shared_->changed.notify_all();
}

void TestPause::stop() {
  std::lock_guard lock(shared_->lock);
  shared_->stopped = true;
  shared_->changed.notify_all();
}

}  // namespace tavro::eden::test
