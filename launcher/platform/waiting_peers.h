// Local peers that have connected to one of the launcher's listeners and not
// yet said what they want, read side by side in one poll loop: an idle or
// dribbling peer holds up none of the others, costs one descriptor and no
// thread, and a flood of them makes the oldest give way instead of using up
// the launcher's descriptors.
#pragma once

#include <poll.h>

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
// unheard is closed at once.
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
  enum class State { reading, complete, failed };
  int fd_;
  SteadyTime deadline_;
  State state_ = State::reading;
  std::string got_;
  std::size_t message_size_ = 0;
};

class WaitingPeers {
 public:
  // What ends a peer's message.
  enum class Until { line_feed, end_of_stream };
  struct Limits {
    std::size_t peers = 16;  // waiting at once; when more arrive, the one that waited longest makes room
    std::size_t bytes = 4096;  // a longer message drops its peer
    std::chrono::milliseconds timeout{10'000};  // from its accept to its whole message
    Until until = Until::line_feed;
    // How long the listener rests after a peer sent too much: peers that
    // pump bytes and connect again as soon as they are dropped would
    // otherwise keep the caller's thread busy taking and dropping them.
    std::chrono::milliseconds rest{50};
  };
  // `dropped` hears of every peer dropped unheard: one that failed, sent too
  // much, ran out of time or made room for a newer one.
  explicit WaitingPeers(Limits limits, std::function<void()> dropped = {})
      : limits_(limits), dropped_(std::move(dropped)) {}

  // Takes the connections queued on the non-blocking `listener`, at most
  // `Limits::peers` of them (the rest wait for the next call, after the
  // caller's next poll), and reads what each has sent; `admit` may refuse one
  // at once (closed without counting as dropped). Takes none while the
  // listener rests. Answers 0, or the errno of a failure to accept that is
  // not just one connection giving up (no descriptors left, say).
  int accept(int listener, SteadyTime now, const std::function<bool(int fd)>& admit = {});
  // Appends one entry per waiting peer, in their order, for poll().
  void watch(std::vector<pollfd>& fds) const;
  // Reads the peers whose entries (`fds`, as `watch` appended them) poll()
  // marked, then drops those whose time ran out by `now`.
  void read(const pollfd* fds, SteadyTime now);
  // The peers whose message is complete, in the order they arrived; they
  // leave the set.
  std::vector<WaitingPeer> take_complete();
  // Milliseconds until the first deadline, rounded up, as poll() takes them;
  // -1 when no peer waits.
  int poll_timeout(SteadyTime now) const;
  // Whether the listener is to be watched: not while it rests after a peer
  // sent too much. The rest is timed on the steady clock, whatever clock
  // the deadlines follow.
  bool accepting() const { return std::chrono::steady_clock::now() >= rest_until_; }
  // Milliseconds until the listener is to be watched again, rounded up, as
  // poll() takes them; -1 when it is.
  int rest_left() const;
  bool empty() const { return peers_.empty(); }
  void clear() { peers_.clear(); }

 private:
  void take(WaitingPeer& peer);
  void drop_done();

  Limits limits_;
  std::function<void()> dropped_;
  std::vector<WaitingPeer> peers_;
  std::chrono::steady_clock::time_point rest_until_{};
};

}  // namespace tavro::platform
