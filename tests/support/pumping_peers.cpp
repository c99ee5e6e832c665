#include "tests/support/pumping_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavro::test {

PumpingPeers::PumpingPeers(std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) threads_.emplace_back([this, port] { pump(port); });
}

PumpingPeers::~PumpingPeers() { stop(); }

void PumpingPeers::stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void PumpingPeers::pump(std::uint16_t port) {
  const std::string bytes(64 * 1024, 'x');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  while (!stop_) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ++connections_;
      // Sends for as long as the listener keeps the connection; a full
      // buffer is waited out, a little at a time so that stop() is heard.
      while (!stop_) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // dropped
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nothing listens (any more)
    }
    ::close(fd);
  }
}

}  // namespace tavro::test
