/*
 * Keeps a fixed number of loopback connections coming back to one port, with a few threads that
 * each drive their own share of non-blocking sockets through epoll. A peer's slot goes from
 * connecting to sending to reading, and when its connection ends it is closed and opened again in
 * place. The threads share only the bytes to send, which don't change once they run, the stop flag
 * and two atomic counters. Slots and the epoll descriptor are local to run(), so they need no
 * lock.
 */
#include "tests/support/reconnecting_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

namespace tavro::test {

namespace {

// Room for the peers' descriptors besides the test's own.
void allow_descriptors(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // For 2000 peers this wants 3024 descriptors. A hard limit of 2048 would cap the soft one there,
  // and sockets that then can't be made are retried by run(). The raised limit stays for the whole
  // process.
  const rlim_t wanted = static_cast<rlim_t>(count) + 1024;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

ReconnectingPeers::ReconnectingPeers(std::uint16_t port, std::size_t count, std::string first, std::size_t threads)
    : first_(std::move(first)) {
  allow_descriptors(count);
  // At least one thread, so that the division below is defined even for no peers.
  threads = std::max<std::size_t>(1, std::min(threads, count));
  for (std::size_t t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 10 peers on 4 threads make shares of 3, 3, 2 and 2.
    const std::size_t share = count / threads + (t < count % threads ? 1 : 0);
    threads_.emplace_back([this, port, share] { run(port, share); });
  }
}

ReconnectingPeers::~ReconnectingPeers() { stop(); }

void ReconnectingPeers::stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ReconnectingPeers::run(std::uint16_t port, std::size_t count) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;

  // One slot per peer: its socket, whether it is still connecting, and how
  // much of `first_` it has sent.
  struct Slot {
    int fd = -1;
    bool connecting = false;
    std::size_t sent = 0;
  };
  std::vector<Slot> slots(count);
  // On failure the slot keeps fd -1, which the sweep at the end of each round in run() takes as
  // the sign to try again.
  auto open = [&](std::size_t i) {
    Slot& s = slots[i];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ::close(s.fd);
      s.fd = -1;
      return;
    }
    // Set even when connect succeeded at once: the first EPOLLOUT then counts the connection, so
    // both cases take one path.
    s.connecting = true;
    s.sent = 0;
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &e);
  };
  auto close = [&](std::size_t i) {
    if (slots[i].fd >= 0) ::close(slots[i].fd);
    slots[i].fd = -1;
  };
  for (std::size_t i = 0; i < count; ++i) open(i);

  std::vector<epoll_event> events(256);
  char sink[4096];
  while (!stop_) {
    // The 50 ms timeout bounds how long an idle thread takes to notice stop() or to retry slots
    // without a socket.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      Slot& s = slots[i];
      if (s.fd < 0) continue;
      bool ended = false;
      if (s.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          // Not added to closed_, since this attempt never counted as a connection.
          ended = true;  // refused or timed out: try again
        } else if (events[k].events & EPOLLOUT) {
          s.connecting = false;
          ++connections_;
        }
      }
      if (!ended && !s.connecting && s.sent < first_.size()) {
        // Sends what the connection takes now, the rest when it has room.
        ssize_t wrote = ::send(s.fd, first_.data() + s.sent, first_.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) s.sent += static_cast<std::size_t>(wrote);
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ended = true;  // the listener closed it
          ++closed_;
        }
      }
      if (!ended && !s.connecting) {
        // epoll is level-triggered here: an idle socket with room to send would wake every wait at
        // once, so EPOLLOUT is dropped when nothing is left to send.
        if (s.sent == first_.size() && (events[k].events & EPOLLOUT)) {
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP;
          e.data.u64 = i;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &e);
        }
        // Whatever the listener answers is read; its close ends the peer.
        for (;;) {
          ssize_t got = ::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (got > 0) continue;
          if (got < 0 && errno == EINTR) continue;
          // End of stream or a real error such as a reset ends the peer; an empty buffer only ends
          // the reading.
          ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        if (ended) ++closed_;
      }
      if (ended) {
        // Closing the descriptor also takes it out of the epoll set, so open() can add the new one
        // without a delete.
        close(i);
        open(i);
      }
    }
    // Peers whose socket couldn't be made (descriptors short for a moment)
    // try again.
    for (std::size_t i = 0; i < count && !stop_; ++i)
      if (slots[i].fd < 0) open(i);
  }
  for (std::size_t i = 0; i < count; ++i) close(i);
  ::close(ep);
}

// The count is cumulative, so a test compares readings from before and after its load. The name
// and value lines are walked in step, their shared "TcpExt:" prefix pairing with itself. Without
// the count the test is marked failed and 0 returned.
std::uint64_t listen_overflows() {
  // Two lines per group: the names, then the values in the same order.
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
      if (name == "ListenOverflows") return std::stoull(value);
  }
  ADD_FAILURE() << "no ListenOverflows count in /proc/net/netstat";
  return 0;
}

}  // namespace tavro::test
