// The waiting peers over real loopback sockets: what one call may cost the
// loop that holds them, whatever the peers do.
#include "launcher/platform/waiting_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A non-blocking listener on a loopback port of its own; its connections
// get `receive_buffer` when it is given.
struct Listener {
  Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  std::uint16_t port = 0;
  explicit Listener(int receive_buffer = 0) {
    if (receive_buffer) {
      EXPECT_EQ(::setsockopt(fd.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    }
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.fd, SOMAXCONN), 0);
    EXPECT_EQ(::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  Fd connect() const {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(port);
    EXPECT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return c;
  }
  // Whether a connection is queued for accept (the handshake's last step may
  // still be on its way when connect returns).
  bool queued() const {
    pollfd p{fd.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The connections queued for accept, as the kernel counts them.
  std::size_t queue_length() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    EXPECT_EQ(::getsockopt(fd.fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    return info.tcpi_unacked;
  }
};

// Peers that connect again as fast as they are taken never keep accept from
// returning to the caller's poll, its deadlines and its complete peers.
TEST(WaitingPeers, AcceptTakesAQueuefulAtATime) {
  Listener l;
  std::vector<Fd> clients;
  clients.push_back(l.connect());
  constexpr std::size_t kEndless = 1000;  // stands for "for ever", so that a fault ends
  std::size_t taken = 0;
  WaitingPeers peers({.peers = 4, .bytes = 64, .accepts = 8});
  auto another = [&](int) {
    if (++taken < kEndless) {
      clients.push_back(l.connect());
      EXPECT_TRUE(test::wait_until([&] { return l.queued(); }));
    }
    return true;
  };
  EXPECT_EQ(peers.accept(l.fd.fd, std::chrono::steady_clock::now(), another), 0);
  EXPECT_EQ(taken, 8u);
  EXPECT_TRUE(l.queued()) << "the rest waits for the next call";
}

// Peers that each sent more than a message may be cost what is read from
// them, no pause of the listener: one round empties the queue, however many
// of them wait in it, and takes the client queued behind them.
TEST(WaitingPeers, ARoundEmptiesTheQueueOfPeersThatSentTooMuch) {
  Listener l;
  WaitingPeers peers({4, 64, 10s, WaitingPeers::Until::line_feed});
  std::vector<Fd> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(l.connect());
    ASSERT_EQ(::send(flood.back().fd, std::string(1000, 'x').data(), 1000, 0), 1000);
  }
  Fd client = l.connect();
  ASSERT_EQ(::send(client.fd, "hello\n", 6, 0), 6);
  ASSERT_TRUE(test::wait_until([&] { return l.queue_length() == 41; })) << l.queue_length();

  const auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(peers.accept(l.fd.fd, now), 0);
  EXPECT_EQ(l.queue_length(), 0u) << "what was queued is taken in one round";
  auto complete = peers.take_complete();
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].message(), "hello\n");
  std::vector<pollfd> fds;
  peers.watch(fds);
  EXPECT_TRUE(fds.empty()) << "the peers that sent too much are never read again";
}

// A peer that sent too much rests, unread and unwatched, until its time is
// up, so that a peer pumping bytes waits with its sends blocked instead of
// connecting again at once; the one that has rested longest makes room.
TEST(WaitingPeers, APeerThatSentTooMuchRestsUntilItsTimeIsUp) {
  Listener l;
  WaitingPeers peers({.peers = 4, .bytes = 64, .timeout = 10s, .resting = 2});
  std::vector<Fd> pumps;
  for (int i = 0; i < 3; ++i) {
    pumps.push_back(l.connect());
    ASSERT_EQ(::send(pumps.back().fd, std::string(1000, 'x').data(), 1000, 0), 1000);
  }
  ASSERT_TRUE(test::wait_until([&] { return l.queue_length() == 3; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(peers.accept(l.fd.fd, start), 0);
  // Whether the listener's side of `pump` is closed.
  auto closed = [](const Fd& pump) {
    pollfd p{pump.fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(pump.fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };
  EXPECT_TRUE(test::wait_until([&] { return closed(pumps[0]); })) << "the one that rested longest made room";
  EXPECT_FALSE(closed(pumps[1]));
  EXPECT_FALSE(closed(pumps[2]));
  EXPECT_EQ(peers.poll_timeout(start), 10'001) << "due when their time is up";

  peers.read(nullptr, start + 10s);
  EXPECT_FALSE(peers.empty()) << "not before";
  peers.read(nullptr, start + 10s + 1ms);
  EXPECT_TRUE(peers.empty());
  EXPECT_TRUE(test::wait_until([&] { return closed(pumps[1]) && closed(pumps[2]); }));
}

// A round takes many peers before the caller's poll can tell which has
// spoken: the oldest is pushed out to make room only when it is still
// silent, and a roomful of heard peers ends the round, so the caller hears
// them before more are taken.
TEST(WaitingPeers, ARoundPushesOutOnlyThePeersStillSilent) {
  Listener l;
  std::vector<Fd> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(l.connect());
  ASSERT_TRUE(test::wait_until([&] { return l.queue_length() == 6; }));
  std::size_t dropped = 0;
  WaitingPeers peers({.peers = 4, .bytes = 64}, [&] { ++dropped; });
  int first = -1;
  std::size_t admitted = 0;
  // The first speaks only once it was taken, while the others are taken.
  ASSERT_EQ(peers.accept(l.fd.fd, std::chrono::steady_clock::now(), [&](int fd) {
    if (++admitted == 1) first = fd;
    if (admitted == 2) {
      EXPECT_EQ(::send(clients[0].fd, "first\n", 6, 0), 6);
      EXPECT_TRUE(test::wait_until([&] {
        pollfd p{first, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      }));
    }
    return true;
  }), 0);
  EXPECT_EQ(admitted, 6u);
  auto heard = peers.take_complete();
  ASSERT_EQ(heard.size(), 1u) << "heard, not pushed out";
  EXPECT_EQ(heard[0].message(), "first\n");
  EXPECT_EQ(dropped, 2u) << "two silent ones made room";

  // Heard peers are never pushed out: a roomful of them ends the round.
  std::vector<Fd> speakers;
  for (int i = 0; i < 12; ++i) {
    speakers.push_back(l.connect());
    ASSERT_EQ(::send(speakers.back().fd, "hello\n", 6, 0), 6);
  }
  ASSERT_TRUE(test::wait_until([&] { return l.queue_length() == 12; }));
  std::size_t heard_all = 0;
  for (int round = 0; round < 12 && l.queue_length() > 0; ++round) {
    ASSERT_EQ(peers.accept(l.fd.fd, std::chrono::steady_clock::now()), 0);
    heard_all += peers.take_complete().size();
  }
  EXPECT_EQ(heard_all, 12u);
  EXPECT_EQ(dropped, 2u + 3u) << "the silent ones that waited made room, no heard one";
}

// What a dropped peer left unread: a peer that keeps sending must not hold
// the loop for as long as it sends. Of one that sent too much, no more is
// read than shows it (a byte past the limit); one that was heard has at
// most a bounded amount read behind its message.
TEST(WaitingPeers, ClosingAPeerReadsABoundedAmountOfWhatItSent) {
  struct Case {
    const char* what;
    std::string first;  // what the peer sends before the pump
    std::size_t most_read;
  };
  const Case cases[] = {
      {"dropped for its size", "", 64 + 1},
      {"heard, then pumping", "hello\n", 8192 + WaitingPeer::kDrainLimit},
  };
  for (const auto& c : cases) {
    Listener l(1 << 20);  // room for far more than the bound on the peers' side
    Fd client = l.connect();
    ASSERT_EQ(::send(client.fd, c.first.data(), c.first.size(), 0), static_cast<ssize_t>(c.first.size()));
    ASSERT_TRUE(test::wait_until([&] { return l.queued(); }));
    // The test keeps the listener's side open through a second descriptor,
    // so what the peers leave unread can be counted afterwards.
    Fd kept(-1);
    WaitingPeers peers({4, 64, 10s, WaitingPeers::Until::line_feed});
    ASSERT_EQ(peers.accept(l.fd.fd, std::chrono::steady_clock::now(), [&](int fd) {
      kept.fd = ::dup(fd);
      return true;
    }), 0);
    ASSERT_GE(kept.fd, 0);
    // The pump: as much as the connection holds.
    std::size_t sent = c.first.size();
    ::fcntl(client.fd, F_SETFL, O_NONBLOCK);
    const std::string bytes(64 * 1024, 'x');
    for (ssize_t n; (n = ::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)) > 0;)
      sent += static_cast<std::size_t>(n);
    ASSERT_GT(sent, c.most_read * 2) << c.what;

    std::vector<pollfd> fds;
    peers.watch(fds);
    ASSERT_EQ(fds.size(), 1u) << c.what;
    ASSERT_EQ(::poll(fds.data(), fds.size(), 0), 1) << c.what;
    peers.read(fds.data(), std::chrono::steady_clock::now());
    peers.take_complete();  // the heard one is closed here
    peers.clear();  // and the one that sent too much

    // Everything the pump sent is now either read by the peers or left.
    std::size_t left = 0;
    auto all_arrived = [&] {
      // Unsent or unacknowledged; once nothing is, the rest is all queued
      // on the listener's side, and read here.
      int unsent = 0;
      ::ioctl(client.fd, TIOCOUTQ, &unsent);
      char sink[65536];
      for (ssize_t n; (n = ::recv(kept.fd, sink, sizeof sink, MSG_DONTWAIT)) > 0;) left += static_cast<std::size_t>(n);
      return unsent == 0;
    };
    ASSERT_TRUE(test::wait_until(all_arrived)) << c.what;
    EXPECT_LE(sent - left, c.most_read) << c.what << ": read " << sent - left << " of " << sent;
  }
}

}  // namespace
}  // namespace tavro::platform
