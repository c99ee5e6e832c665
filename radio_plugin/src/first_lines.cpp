#include "radio_plugin/src/first_lines.h"

#include <algorithm>
#include <vector>

#include "common/text/text.h"
#include "radio_plugin/clip/protocol.h"

namespace tavro::radio {

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// What is read from a connection at a time; a browser's headers usually
// come with its request line, and are taken with it.
constexpr std::size_t kReadPiece = 8192;

}  // namespace

FirstLines::FirstLines(TcpListener& listener, FirstLineRules rules)
    : listener_(listener),
      rules_(std::move(rules)),
      pick_(static_cast<std::minstd_rand::result_type>(
          std::random_device{}() ^ std::chrono::steady_clock::now().time_since_epoch().count())) {}

FirstLines::Progress FirstLines::read(Waiting& w) const {
  char buf[kReadPiece];
  for (;;) {
    auto n = w.connection->read_arrived(buf, sizeof buf);
    if (!n) return Progress::failed;
    if (!*n) return Progress::waiting;
    if (**n == 0) return Progress::whole;  // the end of input: what came is the line
    w.got.append(buf, **n);
    const std::size_t take = protocol::bounded_line_length(w.got, rules_.limit);
    if (take == rules_.limit || w.got[take - 1] == '\n') return Progress::whole;
  }
}

std::optional<FirstLine> FirstLines::take(Waiting& w) const {
  const std::size_t take = protocol::bounded_line_length(w.got, rules_.limit);
  FirstLine line{std::move(w.connection), w.got.substr(0, take), w.got.substr(take)};
  if (!text::is_utf8(line.line)) return std::nullopt;  // closed without a word
  return line;
}

Result<std::optional<FirstLine>> FirstLines::next(std::optional<milliseconds> wait) {
  const std::optional<TimePoint> until = wait ? std::optional(rules_.now() + *wait) : std::nullopt;
  std::vector<Connection*> watched;
  for (;;) {
    // The lines on their way first, so that new peers can't starve them:
    // those the last wait named, and those whose time is up, which are read
    // once more before they go.
    const TimePoint now = rules_.now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!it->due && now <= it->deadline) {
        ++it;
        continue;
      }
      it->due = false;
      const Progress p = read(*it);
      if (p == Progress::waiting) {
        ++it;
        continue;
      }
      std::optional<FirstLine> line = p == Progress::whole ? take(*it) : std::nullopt;
      it = waiting_.erase(it);
      if (line) return line;
    }
    std::erase_if(waiting_, [&](const Waiting& w) { return now > w.deadline; });

    // New peers, a quarter of the room at most each round; one whose line
    // came with it is served at once, and only one that must wait for it
    // takes room.
    for (std::size_t n = 0; n < std::max<std::size_t>(rules_.room / 4, 1); ++n) {
      TAVRO_TRY(auto accepted, listener_.accept(milliseconds(0)));
      if (!accepted) break;
      if (!accepted->loopback_peer) continue;
      waiting_.push_back({std::move(accepted->connection), now + rules_.line_time, {}});
      const Progress p = read(waiting_.back());
      if (p == Progress::waiting) {
        if (waiting_.size() > rules_.room) {
          const std::size_t out = std::uniform_int_distribution<std::size_t>(0, waiting_.size() - 2)(pick_);
          waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(out));
        }
        continue;
      }
      std::optional<FirstLine> line = p == Progress::whole ? take(waiting_.back()) : std::nullopt;
      waiting_.pop_back();
      if (line) return line;
    }

    if (listener_.stopping()) return std::optional<FirstLine>();
    std::optional<TimePoint> wake = until;
    for (const Waiting& w : waiting_) wake = wake ? std::min(*wake, w.deadline) : w.deadline;
    if (until && now >= *until) return std::optional<FirstLine>();
    std::optional<milliseconds> left;
    if (wake) left = std::max(std::chrono::ceil<milliseconds>(*wake - now), milliseconds(1));
    watched.clear();
    for (const Waiting& w : waiting_) watched.push_back(w.connection.get());
    const std::vector<bool> ready = listener_.wait_for_activity(watched, left);
    for (std::size_t i = 0; i < waiting_.size() && i < ready.size(); ++i) waiting_[i].due = ready[i];
  }
}

}  // namespace tavro::radio
