#include "launcher/platform/waiting_peers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace tavro::platform {

void hold_silent_connections(int listener) {
  // Seconds; the system rounds them to its handshake's retransmissions, so
  // one second is one retransmission, after which a silent connection is
  // handed over all the same.
  const int seconds = 1;
  (void)::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

WaitingPeer::WaitingPeer(WaitingPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_), state_(other.state_),
      got_(std::move(other.got_)), message_size_(other.message_size_) {}

WaitingPeer& WaitingPeer::operator=(WaitingPeer&& other) noexcept {
  // The other closes what this held, as this held it.
  std::swap(fd_, other.fd_);
  std::swap(state_, other.state_);
  deadline_ = other.deadline_;
  got_ = std::move(other.got_);
  message_size_ = other.message_size_;
  return *this;
}

WaitingPeer::~WaitingPeer() {
  if (fd_ < 0) return;
  if (state_ == State::complete) {
    // Only a peer that was heard may have an answer on its way; what it sent
    // behind its message is read, up to a bound, so that closing doesn't
    // reset the connection under that answer. A peer that keeps sending
    // can't hold this thread: the rest is left unread.
    ::shutdown(fd_, SHUT_WR);
    char sink[8192];
    for (std::size_t drained = 0; drained < kDrainLimit;) {
      ssize_t n = ::recv(fd_, sink, std::min(sizeof sink, kDrainLimit - drained), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }
  // A peer dropped unheard is owed nothing: closing over what it sent
  // resets its connection, which is all it gets.
  ::close(fd_);
}

void WaitingPeer::answer(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int WaitingPeer::release() { return std::exchange(fd_, -1); }

// Takes what has arrived, up to the end of the message, and never more than
// a byte past the limit: that byte is enough to drop the peer, and what it
// sent beyond is left unread, so a peer costs what it may send, however much
// it does.
void WaitingPeers::take(WaitingPeer& peer) {
  using State = WaitingPeer::State;
  char buf[8192];
  while (peer.state_ == State::reading) {
    const std::size_t room = std::min(sizeof buf, limits_.bytes + 1 - peer.got_.size());
    ssize_t n = ::recv(peer.fd_, buf, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) peer.state_ = State::failed;
      return;
    }
    if (n == 0) {
      // The end of the stream ends the message too; a peer that sent
      // nothing at all has nothing to say.
      peer.message_size_ = peer.got_.size();
      peer.state_ = peer.got_.empty() ? State::failed : State::complete;
      return;
    }
    const std::size_t scanned = peer.got_.size();
    peer.got_.append(buf, static_cast<std::size_t>(n));
    if (limits_.until == Until::line_feed) {
      if (auto lf = peer.got_.find('\n', scanned); lf != std::string::npos) {
        peer.message_size_ = lf + 1;
        peer.state_ = lf > limits_.bytes ? State::too_much : State::complete;
        return;
      }
    }
    if (peer.got_.size() > limits_.bytes) peer.state_ = State::too_much;
  }
}

// Makes room for one more peer, when it can: the one that has waited
// longest for its message goes. Its socket is read once more first, so one
// whose message came meanwhile (taken in this same call, before the caller's
// poll could tell) is heard, not pushed out; one whose message is there is
// never pushed out.
void WaitingPeers::make_room() {
  while (peers_.size() >= limits_.peers) {
    auto oldest = std::find_if(peers_.begin(), peers_.end(),
                               [](const WaitingPeer& p) { return p.state_ == WaitingPeer::State::reading; });
    if (oldest == peers_.end()) return;
    take(*oldest);
    if (oldest->state_ == WaitingPeer::State::reading) {
      if (dropped_) dropped_();
      peers_.erase(oldest);
      return;
    }
    drop_done();  // it failed or sent too much meanwhile; a complete one stays
  }
}

// A peer that sent too much is kept, unread and unwatched, until its time is
// up; the one that has rested longest makes room.
void WaitingPeers::rest(WaitingPeer peer) {
  resting_.push_back(std::move(peer));
  if (resting_.size() > limits_.resting) resting_.erase(resting_.begin());
}

int WaitingPeers::accept(int listener, SteadyTime now, const std::function<bool(int fd)>& admit) {
  // The queue as the system holds it, at most: a client queued behind a
  // flood is taken in this call, not after many rounds of it.
  for (std::size_t n = 0; n < limits_.accepts; ++n) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;
      if (err == EINTR || err == ECONNABORTED) continue;  // that one connection gave up
      return err;
    }
    if (admit && !admit(fd)) {
      ::close(fd);
      continue;
    }
    // One whose message is already there is read at once; one that sent
    // too much is dropped here and takes no room.
    WaitingPeer peer(fd, now + limits_.timeout);
    take(peer);
    if (peer.state_ == WaitingPeer::State::failed || peer.state_ == WaitingPeer::State::too_much) {
      if (dropped_) dropped_();
      if (peer.state_ == WaitingPeer::State::too_much) rest(std::move(peer));
      continue;
    }
    make_room();
    peers_.push_back(std::move(peer));
    // Every other one has its message (none could make room): the caller
    // hears them before more are taken.
    if (peers_.size() > limits_.peers) return 0;
  }
  return 0;
}

void WaitingPeers::watch(std::vector<pollfd>& fds) const {
  for (const auto& peer : peers_) fds.push_back({peer.fd_, POLLIN, 0});
}

void WaitingPeers::read(const pollfd* fds, SteadyTime now) {
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    if (fds[i].revents) take(peers_[i]);
    if (peers_[i].state_ == WaitingPeer::State::reading && now > peers_[i].deadline_)
      peers_[i].state_ = WaitingPeer::State::failed;
  }
  drop_done();
  std::erase_if(resting_, [now](const WaitingPeer& p) { return now > p.deadline_; });
}

std::vector<WaitingPeer> WaitingPeers::take_complete() {
  std::vector<WaitingPeer> complete;
  auto is_complete = [](const WaitingPeer& p) { return p.state_ == WaitingPeer::State::complete; };
  for (auto& peer : peers_)
    if (is_complete(peer)) complete.push_back(std::move(peer));
  std::erase_if(peers_, [](const WaitingPeer& p) { return p.fd_ < 0; });
  return complete;
}

int WaitingPeers::poll_timeout(SteadyTime now) const {
  if (empty()) return -1;
  SteadyTime first = SteadyTime::max();
  for (const auto& peer : peers_) first = std::min(first, peer.deadline_);
  for (const auto& peer : resting_) first = std::min(first, peer.deadline_);
  if (first < now) return 0;
  // Past the deadline by a millisecond, so the peer is due when poll() ends.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first - now).count() + 1;
  return static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
}

void WaitingPeers::drop_done() {
  for (auto& peer : peers_) {
    if (peer.state_ != WaitingPeer::State::failed && peer.state_ != WaitingPeer::State::too_much) continue;
    if (dropped_) dropped_();
    if (peer.state_ == WaitingPeer::State::too_much) rest(std::move(peer));
  }
  std::erase_if(peers_, [](const WaitingPeer& p) {
    return p.fd_ < 0 || p.state_ == WaitingPeer::State::failed;
  });
}

}  // namespace tavro::platform
