// Local peers that have connected to one of the launcher's listeners and not
// yet said what they want, read side by side in one poll loop: an idle or
// dribbling peer holds up none of the others, costs one descriptor and no
// thread, and a flood of them makes the oldest give way instead of using up
// the launcher's descriptors. A peer costs what is read from it, never more
// than a byte past the limit of a message; the listener is never rested, so
// the system never turns a client away for a full queue while peers flood.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// One accepted, non-blocking connection and what it has sent so far; closed
// when dropped. A peer whose message came is closed after reading what
// already arrived behind it, up to kDrainLimit, so that closing doesn't reset
// the connection under an answer the peer is still reading; one dropped
// unheard is closed without another read.
class WaitingPeer {
 public:
  // What is read, at most, behind a heard peer's message before its close.
  static constexpr std::size_t kDrainLimit = 64 * 1024;

  WaitingPeer(int fd, SteadyTime deadline) : fd_(fd), deadline_(deadline) {}
  WaitingPeer(WaitingPeer&& other) noexcept;
  WaitingPeer& operator=(WaitingPeer&& other) noexcept;
  ~WaitingPeer();

  int fd() const { return fd_; }
  // The peer's message: up to and including the first line feed (or all
  // that came before the peer closed), or, for peers read to their end,
  // everything they sent.
  std::string_view message() const { return std::string_view(got_).substr(0, message_size_); }
  // What came after the message's line feed.
  std::string_view rest() const { return std::string_view(got_).substr(message_size_); }
  // Sends a short answer without waiting: what doesn't fit at once is not
  // waited for (a peer that went away gets nothing).
  void answer(std::string_view bytes) const;
  // Hands the socket on (still non-blocking); nothing is closed afterwards.
  int release();

 private:
  friend class WaitingPeers;
  enum class State { reading, complete, failed, too_much };
  int fd_;
  SteadyTime deadline_;
  State state_ = State::reading;
  std::string got_;
  std::size_t message_size_ = 0;
};

// Asks the system to hand the TCP `listener` only connections that have sent
// something, or stayed silent about a second: silent peers taken in a flood
// then never push out a client that connected before them and is about to
// speak (on a busy machine a client can be silent for a while between its
// connect and its first bytes), and a flood of silent ones reaches the
// listener only once a second. Where the system can't, peers are taken as
// they connect.
void hold_silent_connections(int listener);

class WaitingPeers {
 public:
  // What ends a peer's message.
  enum class Until { line_feed, end_of_stream };
  struct Limits {
    std::size_t peers = 16;  // waiting at once; when more arrive, the one that waited longest makes room
    std::size_t bytes = 4096;  // a longer message drops its peer
    std::chrono::milliseconds timeout{10'000};  // from its accept to its whole message
    Until until = Until::line_feed;
    // Peers that sent too much kept at once, unread and unwatched, until their
    // time is up: a peer that pumps bytes then waits, its sends blocked,
    // instead of connecting again at once to be read and dropped again and
    // again (which kept the caller's thread busy and the machine's cores with
    // it). When more come, the one that has rested longest is closed.
    std::size_t resting = 64;
    // Connections taken in one call at most: as many as a listener's queue
    // holds, so that a call empties it and the system never turns a client
    // away for a full queue while the caller is at work; bounded, so that
    // peers that connect again as fast as they are taken never keep the call
    // from returning to the caller's poll, its deadlines and its complete
    // peers.
    std::size_t accepts = SOMAXCONN;
  };
  // `dropped` hears of every peer dropped unheard: one that failed, sent too
  // much, ran out of time or made room for a newer one.
  explicit WaitingPeers(Limits limits, std::function<void()> dropped = {})
      : limits_(limits), dropped_(std::move(dropped)) {}

  // Takes the connections queued on the non-blocking `listener`, at most
  // `Limits::accepts` of them (the rest wait for the next call, after the
  // caller's next poll), and reads what each has sent; `admit` may refuse one
  // at once (closed without counting as dropped). A peer costs what is read
  // from it, never more than a byte past its limit: one that sent more than
  // that is dropped and rests, never read again. The call ends early when every
  // waiting peer has its message and none can make room, so the caller
  // hears them first. Answers 0, or the errno of a failure to accept that is
  // not just one connection giving up (no descriptors left, say).
  int accept(int listener, SteadyTime now, const std::function<bool(int fd)>& admit = {});
  // Appends one entry per waiting peer, in their order, for poll().
  void watch(std::vector<pollfd>& fds) const;
  // Reads the peers whose entries (`fds`, as `watch` appended them) poll()
  // marked, then drops those whose time ran out by `now`, and closes the
  // resting ones whose time ran out.
  void read(const pollfd* fds, SteadyTime now);
  // The peers whose message is complete, in the order they arrived; they
  // leave the set.
  std::vector<WaitingPeer> take_complete();
  // Milliseconds until the first deadline, rounded up, as poll() takes them;
  // -1 when no peer waits or rests.
  int poll_timeout(SteadyTime now) const;
  // Whether no peer waits or rests.
  bool empty() const { return peers_.empty() && resting_.empty(); }
  void clear() {
    peers_.clear();
    resting_.clear();
  }

 private:
  void take(WaitingPeer& peer);
  void make_room();
  void rest(WaitingPeer peer);
  void drop_done();

  Limits limits_;
  std::function<void()> dropped_;
  std::vector<WaitingPeer> peers_;
  std::vector<WaitingPeer> resting_;  // the longest resting first
};

}  // namespace tavro::platform
