// The first lines of a listener's connections, read side by side: the key
// line of the keyed TCP port, the request line of the sign-in's callback.
// A peer that sends nothing, or a byte now and then, holds up no one else:
// each line must come whole within its time from the connection's accept,
// or the connection closes without a word, and when more peers wait than
// there is room for, one of those that came before, picked at random, makes
// room: a flood of newer peers can't count on sweeping out a given one (the
// oldest, say) within the moment its line takes to come. A waiting peer is
// read only when the listener's wait says it may have bytes or have ended,
// and once more when its time is up, so peers that stay silent cost nothing
// while others come and go.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "common/result.h"
#include "radio_plugin/src/platform.h"

namespace tavro::radio {

struct FirstLineRules {
  // A line is at most this many bytes, its "\n" included.
  std::size_t limit = 256;
  // Connections read at once. A quarter of it at most is accepted in one
  // round, between reads of those already waiting.
  std::size_t room = 16;
  // From a connection's accept to its whole line.
  std::chrono::milliseconds line_time{5000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// A connection whose first line has come.
struct FirstLine {
  std::unique_ptr<Connection> connection;
  // Up to and including the first "\n" and at most the limit; at the end of
  // input, whatever came (maybe nothing). Always UTF-8.
  std::string line;
  // Bytes that came behind the line.
  std::string rest;
};

class FirstLines {
 public:
  FirstLines(TcpListener& listener, FirstLineRules rules);

  // The next connection whose first line has come, waiting up to `wait`
  // (none: no limit). None when the wait ran out or the listener's stop
  // signal is raised. A peer that isn't on this machine, that fails, or
  // whose line isn't UTF-8 is closed without a word. Fails when accepting
  // fails; the connections waiting for their lines stay for the next call.
  // What has come is read before the late are dropped: a line that came
  // whole while the caller was busy elsewhere is served however long that
  // took.
  Result<std::optional<FirstLine>> next(std::optional<std::chrono::milliseconds> wait);

 private:
  struct Waiting {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point deadline;
    std::string got;
    // Whether the last wait said it may have bytes or have ended; one that
    // isn't is not read (its time being up aside).
    bool due = false;
  };
  enum class Progress { waiting, whole, failed };

  Progress read(Waiting& w) const;
  std::optional<FirstLine> take(Waiting& w) const;

  TcpListener& listener_;
  const FirstLineRules rules_;
  std::deque<Waiting> waiting_;  // the oldest first
  std::minstd_rand pick_;        // which one makes room
};

}  // namespace tavro::radio
