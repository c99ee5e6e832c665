/*
 * Drives one blocking loopback socket and splits what it receives into lines. Received bytes
 * collect in a buffer that outlives each call, so a chunk with several lines serves several reads.
 * The end of the connection is remembered in a flag, which closed_within waits for by reading on.
 */
#include "launcher/eden/testing/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::eden::test {

using Clock = std::chrono::steady_clock;

Peer::Peer(std::uint16_t port, std::chrono::milliseconds connect_within) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect_within.count() > 0) {
    // Bounds the connect (and each later send) instead of the system's
    // two minutes of retries.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(connect_within.count() / 1000);
    // 1500 ms becomes 1 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>(connect_within.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

Peer::~Peer() { close(); }

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

// Loops because one send may take only part of the bytes. On an error or a send timeout the rest
// is dropped without a report.
void Peer::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Peer::read_line(std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  for (;;) {
    // Checked before the end flag and the deadline, so lines already buffered are still handed out
    // after the launcher has closed.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (ended_ || fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The next round finds no line feed and returns nothing; an unfinished last line stays in
      // the buffer.
      ended_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Counts only what the kernel still holds, not bytes already moved into the buffer.
std::size_t Peer::unread() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool Peer::closed_within(std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  while (!ended_) {
    // Lines that arrive meanwhile are thrown away. A peer that never connected gets false, since
    // its end flag is never set.
    if (!read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) && !ended_)
      return false;
  }
  return true;
}

}  // namespace tavro::eden::test
