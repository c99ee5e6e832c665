#include "launcher/service/sign_in_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "common/text/encoding.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "launcher/core/errors.h"
#include "launcher/platform/files.h"

namespace tavro::service {

namespace {

Error os_error(int err) { return Error(platform::os_error_text(err)); }

// Longer request lines are not a browser coming back from the sign-in.
constexpr std::size_t kMaxRequestLine = 64 * 1024;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string page(std::string_view message) {
  std::string body =
      "<!doctype html><meta charset=utf-8><title>Tavro Launcher</title>"
      "<body style=\"font-family:system-ui,sans-serif;background:#09090b;color:#f4f4f5;display:grid;"
      "place-items:center;height:100vh;margin:0;text-align:center\"><div>"
      "<p style=\"color:#0ea5e9;letter-spacing:.3em;font-weight:700\">TAVRO</p>";
  body += message;
  body += "</div>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Connections served at once; when more arrive, the one that has waited
// longest makes room (a browser sends its request the moment it connects).
constexpr std::size_t kMaxConnections = 32;

// One accepted connection, non-blocking, with the time by which its request
// line must have arrived; closed when dropped.
class Connection {
 public:
  Connection(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  Connection(Connection&& other) noexcept
      : state(other.state), fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_),
        got_(std::move(other.got_)) {}
  Connection& operator=(Connection&& other) noexcept {
    std::swap(fd_, other.fd_);  // the other closes what this held
    state = other.state;
    deadline_ = other.deadline_;
    got_ = std::move(other.got_);
    return *this;
  }
  ~Connection() {
    if (fd_ < 0) return;
    // Read what already arrived so closing doesn't reset the connection
    // under the answer the browser is still reading.
    char sink[4096];
    ::shutdown(fd_, SHUT_WR);
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd_);
  }

  int fd() const { return fd_; }
  bool expired(std::chrono::steady_clock::time_point now) const { return now > deadline_; }

  // reading: the request line is still coming; line: it is complete (up to
  // and including the first line feed, or all that came before the peer
  // closed); done: answered, or dropped because the peer failed or sent too
  // much.
  enum class State { reading, line, done };
  State state = State::reading;

  // Takes what has arrived.
  void read() {
    char buf[8192];
    while (state == State::reading) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) state = State::done;
        return;
      }
      if (n == 0) {
        state = State::line;
        return;
      }
      got_.append(buf, static_cast<std::size_t>(n));
      if (auto lf = got_.find('\n'); lf != std::string::npos) {
        got_.resize(lf + 1);
        state = State::line;
      } else if (got_.size() > kMaxRequestLine) {
        state = State::done;
      }
    }
  }
  const std::string& line() const { return got_; }

  // The answer is a few hundred bytes, far below a new socket's buffer; what
  // doesn't fit at once is not waited for.
  void answer(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the browser went away: nothing to tell it
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::string got_;
};

// The second word of the request line.
std::string request_target(const std::string& line) {
  std::size_t i = line.find_first_not_of(" \t\r\n");
  i = line.find_first_of(" \t\r\n", i);
  i = line.find_first_not_of(" \t\r\n", i);
  if (i == std::string::npos) return "";
  return line.substr(i, line.find_first_of(" \t\r\n", i) - i);
}

// What one "/callback" request says: the code, or the mismatch.
Result<std::string> judge_callback(Connection& conn, const std::string& target, const std::string& expected_state) {
  TAVRO_TRY(url::Url parsed, url::parse("http://127.0.0.1" + target));
  std::map<std::string, std::string> params;  // a repeated name keeps its last value
  for (auto& [name, value] : url::parse_form(parsed.query().value_or(""))) params[name] = value;
  auto state = params.find("state");
  auto code = params.find("code");
  bool matches = state != params.end() && state->second == expected_state && code != params.end();
  if (!matches) {
    conn.answer(page("<h1>Sign-in failed</h1><p>Please try again from the launcher.</p>"));
    return Error("the sign-in response didn't match this sign-in; try again");
  }
  conn.answer(page("<h1>Signed in</h1><p>You can close this window and return to the launcher.</p>"));
  return code->second;
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return os_error(errno);
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error(errno);
  return ntohs(addr.sin_port);
}

std::string random_base64url(std::size_t n) { return text::base64url_encode(text::random_bytes(n)); }

std::string code_challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return text::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> wait_for_sign_in(const LoopbackListener& listener, const std::string& expected_state,
                                     const std::atomic<bool>& cancel, const SignInWaitOptions& options) {
  int lfd = listener.fd();
  int flags = ::fcntl(lfd, F_GETFL);
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) < 0) return os_error(errno);
  const auto deadline = options.now() + options.limit;
  // Every connection is served at once in this one loop, each against its
  // own deadline, so neither an idle nor a dribbling peer holds up the
  // browser's callback, the cancel or the limit.
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  for (;;) {
    if (cancel.load()) return core::cancelled();
    const auto now = options.now();
    if (now > deadline) return Error("timed out waiting for the sign-in to finish");
    std::erase_if(conns, [&](const Connection& c) { return c.expired(now); });

    fds.assign(1, pollfd{lfd, POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.fd(), POLLIN, 0});
    // The cancel flag and the clocks are looked at again within 100 ms.
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return os_error(errno);
    for (std::size_t i = 0; i < conns.size(); ++i)
      if (fds[i + 1].revents) conns[i].read();

    // New connections; one whose request is already there is read at once.
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;  // that one connection gave up
        return os_error(err);
      }
      if (conns.size() >= kMaxConnections) {
        // The oldest still waiting for its line makes room.
        auto oldest = std::find_if(conns.begin(), conns.end(),
                                   [](const Connection& c) { return c.state == Connection::State::reading; });
        if (oldest == conns.end()) {
          ::close(fd);
          continue;
        }
        conns.erase(oldest);
      }
      conns.emplace_back(fd, now + options.read_timeout);
      conns.back().read();
    }

    for (Connection& conn : conns) {
      if (conn.state != Connection::State::line) continue;
      conn.state = Connection::State::done;
      if (!text::is_utf8(conn.line())) continue;  // closed without an answer
      std::string target = request_target(conn.line());
      if (!target.starts_with("/callback")) {
        conn.answer(kNotFound);
        continue;
      }
      return judge_callback(conn, target, expected_state);
    }
    std::erase_if(conns, [](const Connection& c) { return c.state == Connection::State::done; });
  }
}

}  // namespace tavro::service
