#include "launcher/service/sign_in_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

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

// One accepted browser connection; closed when dropped.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // Read what already arrived so closing doesn't reset the connection
    // under the answer the browser is still reading.
    char sink[4096];
    ::shutdown(fd_, SHUT_WR);
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd_);
  }

  Status configure(std::chrono::milliseconds read_timeout) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return os_error(errno);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
    return {};
  }

  // The bytes up to and including the first line feed, or to the end of the
  // stream; none when the read fails, times out or runs too long.
  std::optional<std::string> request_line() {
    std::string got;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
      if (auto lf = got.find('\n'); lf != std::string::npos) return got.substr(0, lf + 1);
      if (got.size() > kMaxRequestLine) return std::nullopt;
    }
  }

  void answer(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the browser went away: nothing to tell it
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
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
  for (;;) {
    if (cancel.load()) return core::cancelled();
    if (options.now() > deadline) return Error("timed out waiting for the sign-in to finish");
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Wakes at once when a browser connects.
        pollfd p{lfd, POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (err == EINTR || err == ECONNABORTED) continue;  // that one connection gave up
      return os_error(err);
    }
    Connection conn(fd);
    TAVRO_CHECK(conn.configure(options.read_timeout));
    auto line = conn.request_line();
    if (!line || !text::is_utf8(*line)) continue;
    std::string target = request_target(*line);
    if (!target.starts_with("/callback")) {
      conn.answer(kNotFound);
      continue;
    }
    return judge_callback(conn, target, expected_state);
  }
}

}  // namespace tavro::service
