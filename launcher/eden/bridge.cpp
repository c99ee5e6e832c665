#include "launcher/eden/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <utility>
#include <variant>

#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/core/threads.h"
#include "launcher/eden/protocol.h"
#include "launcher/platform/files.h"
#include "launcher/platform/waiting_peers.h"

namespace tavro::eden {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Milliseconds left until `deadline`, at least 0, as poll() takes them.
int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Writes every byte before `deadline`, without ever blocking past it.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    for (;;) {
      if (Clock::now() >= deadline) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, millis_left(deadline));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  return true;
}

// Lines of one connection, read through an 8 KiB buffer.
class LineReader {
 public:
  // `already` holds bytes read from the stream before.
  LineReader(int fd, std::string already) : fd_(fd), buf_(std::move(already)) {}

  // The next line without its line feed and a carriage return before it;
  // what follows the last line feed at the end of the stream is a line of
  // its own. Nothing at the end of the stream or on a failed read.
  std::optional<std::string> next() {
    for (;;) {
      std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (ended_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, std::string());
      }
      char chunk[8192];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0)
        ended_ = true;
      else
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace

struct Bridge::Writer {
  explicit Writer(int f) : fd(f) {}
  ~Writer() { ::close(fd); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  const int fd;
};

// One request's answer: put once, taken by the one caller that waits.
struct Bridge::ReplySlot {
  void put(Json value) {
    std::lock_guard lock(m);
    if (!answer) answer = std::move(value);
    cv.notify_all();
  }
  std::optional<Json> wait(milliseconds timeout) {
    std::unique_lock lock(m);
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
    if (timeout >= room)
      cv.wait(lock, [&] { return answer.has_value(); });
    else
      cv.wait_until(lock, now + timeout, [&] { return answer.has_value(); });
    return std::move(answer);
  }

  std::mutex m;
  std::condition_variable cv;
  std::optional<Json> answer;
};

Bridge::Bridge(int listener, std::uint16_t port, std::string token, BridgeOptions options)
    : listener_(listener), port_(port), token_(std::move(token)), options_(std::move(options)) {}

Bridge::~Bridge() {
  ::close(listener_);
  for (int w : wake_) ::close(w);
}

Result<std::shared_ptr<Bridge>> Bridge::open(BridgeOptions options) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("opening the Eden bridge's port", Error(platform::os_error_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // The longest queue the system gives: a full one turns the game's connect
  // away for a second or more (its retry), so local peers that connect again
  // as fast as they are closed must not fill it between two rounds.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Error("opening the Eden bridge's port", Error(platform::os_error_text(err)));
  }
  platform::hold_silent_connections(fd);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Error(platform::os_error_text(err));
  }
  std::shared_ptr<Bridge> bridge(new Bridge(fd, ntohs(addr.sin_port), make_token(), std::move(options)));
  if (::pipe2(bridge->wake_, O_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
    return Error("starting the Eden bridge", Error(platform::os_error_text(errno)));
  if (auto started = core::start_detached("Eden bridge", [bridge] { bridge->accept_loop(); }); !started)
    return Error("starting the Eden bridge", started.error());
  return bridge;
}

Result<std::shared_ptr<EdenBridge>> open_eden_bridge() {
  TAVRO_TRY(auto bridge, Bridge::open());
  return std::shared_ptr<EdenBridge>(std::move(bridge));
}

void Bridge::note(ConnectionEvent event) const {
  if (options_.observer) options_.observer(event);
}

bool Bridge::track(int socket) {
  std::lock_guard lock(sockets_lock_);
  if (stopping_) return false;
  sockets_.insert(socket);
  return true;
}

void Bridge::untrack(int socket) {
  std::lock_guard lock(sockets_lock_);
  sockets_.erase(socket);
}

void Bridge::stop() {
  std::lock_guard lock(sockets_lock_);
  stopping_ = true;
  char wake = 0;
  (void)!::write(wake_[1], &wake, 1);
  for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
}

// Connections wait for their token line side by side in this one loop; only
// one whose token is accepted gets a thread and a second descriptor, so local
// programs that connect and idle or dribble cost the launcher at most this
// many descriptors and no thread.
constexpr std::size_t kMaxWaiting = 16;

void Bridge::accept_loop() {
  platform::WaitingPeers waiting({kMaxWaiting, options_.first_line_limit, options_.first_line_timeout,
                                  platform::WaitingPeers::Until::line_feed},
                                 [this] { note(ConnectionEvent::refused); });
  // After a failure to accept (no descriptors left, say), the listener rests
  // a while so that the failure does not spin; waiting peers are still read.
  Clock::time_point accept_again{};
  std::vector<pollfd> fds;
  while (!stopping_) {
    auto now = Clock::now();
    const bool resting = now < accept_again;
    fds.assign({{wake_[0], POLLIN, 0}, {resting ? -1 : listener_, POLLIN, 0}});
    waiting.watch(fds);
    int timeout = waiting.poll_timeout(now);
    if (resting) {
      int rest = millis_left(accept_again) + 1;
      timeout = timeout < 0 ? rest : std::min(timeout, rest);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(options_.accept_retry_pause);
      continue;
    }
    if (fds[0].revents) break;
    now = Clock::now();
    waiting.read(fds.data() + 2, now);
    if (fds[1].revents && waiting.accept(listener_, now) != 0) accept_again = now + options_.accept_retry_pause;
    for (auto& peer : waiting.take_complete()) admit(std::move(peer));
  }
}

void Bridge::admit(platform::WaitingPeer peer) {
  std::string_view line = peer.message();
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!is_token_line(line, token_)) {
    note(ConnectionEvent::refused);
    return;  // closed without a word
  }
  std::string rest(peer.rest());
  const int socket = peer.release();
  // The connection's thread reads with blocking calls; writes never block
  // (each is sent with MSG_DONTWAIT against its deadline).
  int flags = ::fcntl(socket, F_GETFL);
  int dup = -1;
  if (flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0) dup = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (dup < 0 || !track(socket)) {
    if (dup >= 0) ::close(dup);
    ::close(socket);
    note(ConnectionEvent::refused);
    return;
  }
  const std::uint64_t serial = next_id_.fetch_add(1);
  try {
    auto writer = std::make_shared<Writer>(dup);
    {
      std::lock_guard lock(writer_lock_);
      current_ = Current{serial, std::move(writer)};
    }
    note(ConnectionEvent::accepted);
    auto started = core::start_detached(
        "Eden connection", [self = shared_from_this(), socket, serial, rest = std::move(rest)]() mutable {
          self->serve(socket, serial, std::move(rest));
        });
    if (!started) {
      // The game connects again; until a thread can be had, each try ends here.
      core::log_warn_line("couldn't serve the game's connection to the Eden bridge: " + started.error().to_string());
      end_connection(socket, serial);
    }
  } catch (const std::exception&) {
    end_connection(socket, serial);
  }
}

void Bridge::serve(int socket, std::uint64_t serial, std::string rest) {
  try {
    LineReader reader(socket, std::move(rest));
    while (auto line = reader.next()) {
      // A line that is not UTF-8 is a broken stream, not a bad message.
      if (!text::is_utf8(*line)) break;
      handle_line(*line);
    }
  } catch (const std::exception&) {
    // Out of memory for a line: this connection ends; the game reconnects.
  }
  end_connection(socket, serial);
}

void Bridge::end_connection(int socket, std::uint64_t serial) {
  {
    std::lock_guard lock(writer_lock_);
    if (current_ && current_->serial == serial) {
      current_.reset();
      std::lock_guard game(game_lock_);
      game_.reset();
    }
  }
  untrack(socket);
  ::close(socket);
  note(ConnectionEvent::ended);
}

void Bridge::handle_line(const std::string& line) {
  auto parsed = parse_bridge_line(line);
  if (auto* hello = std::get_if<HelloLine>(&parsed)) {
    std::lock_guard lock(game_lock_);
    game_ = std::move(hello->game);
  } else if (auto* push = std::get_if<PushLine>(&parsed)) {
    std::lock_guard lock(review_lock_);
    if (review_tx_) review_tx_(std::move(push->message));
  } else if (auto* answer = std::get_if<AnswerLine>(&parsed)) {
    std::lock_guard lock(pending_lock_);
    auto it = pending_.find(answer->id);
    if (it == pending_.end()) return;
    it->second->put(std::move(answer->response));
    pending_.erase(it);
  }
}

std::optional<Json> Bridge::bridge_state() {
  {
    std::lock_guard lock(writer_lock_);
    if (!current_) return std::nullopt;
  }
  std::lock_guard lock(game_lock_);
  return game_ ? *game_ : Json::object();
}

void Bridge::set_review_sender(PushSender sender) {
  std::lock_guard lock(review_lock_);
  review_tx_ = std::move(sender);
}

bool Bridge::write_request(const std::string& line) {
  std::lock_guard serialised(write_lock_);
  std::shared_ptr<Writer> writer;
  {
    std::lock_guard lock(writer_lock_);
    if (!current_) return false;
    writer = current_->writer;
  }
  if (send_all(writer->fd, line, Clock::now() + options_.write_timeout)) return true;
  // A game that stopped reading, or a broken connection: end it, so the next
  // request finds no connection instead of waiting again (the game's
  // extension reconnects). The connection's own thread clears the state.
  ::shutdown(writer->fd, SHUT_RDWR);
  return false;
}

Json Bridge::editor_request(std::string_view cmd, const Json& args, milliseconds timeout) {
  std::string id = "l" + std::to_string(next_id_.fetch_add(1));
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(pending_lock_);
    pending_[id] = slot;
  }
  bool sent = write_request(request_line(id, cmd, args));
  std::optional<Json> answer;
  if (sent) answer = slot->wait(timeout);
  {
    std::lock_guard lock(pending_lock_);
    pending_.erase(id);
  }
  if (answer) return std::move(*answer);
  return eden_error_reply(sent ? kNoAnswerText : kNotConnectedText);
}

}  // namespace tavro::eden
