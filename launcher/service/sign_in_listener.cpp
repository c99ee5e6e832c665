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
#include <vector>

#include "common/text/encoding.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "launcher/core/errors.h"
#include "launcher/platform/files.h"
#include "launcher/platform/waiting_peers.h"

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

// The second word of the request line.
std::string request_target(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\r\n");
  i = line.find_first_of(" \t\r\n", i);
  i = line.find_first_not_of(" \t\r\n", i);
  if (i == std::string::npos) return "";
  return std::string(line.substr(i, line.find_first_of(" \t\r\n", i) - i));
}

// What one "/callback" request says: the code, or the mismatch.
Result<std::string> judge_callback(const platform::WaitingPeer& conn, const std::string& target, const std::string& expected_state) {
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
  platform::hold_silent_connections(fd);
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
  platform::WaitingPeers waiting(
      {kMaxConnections, kMaxRequestLine, options.read_timeout, platform::WaitingPeers::Until::line_feed});
  std::vector<pollfd> fds;
  for (;;) {
    if (cancel.load()) return core::cancelled();
    fds.assign(1, pollfd{lfd, POLLIN, 0});
    waiting.watch(fds);
    // The cancel flag and the clocks are looked at again within 100 ms.
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return os_error(errno);
    // The time after the wait, which a busy machine may stretch: a peer
    // taken now has its whole time from now on.
    const auto now = options.now();
    if (now > deadline) return Error("timed out waiting for the sign-in to finish");
    waiting.read(fds.data() + 1, now);
    if (int err = waiting.accept(lfd, now)) return os_error(err);

    for (const auto& conn : waiting.take_complete()) {
      if (!text::is_utf8(conn.message())) continue;  // closed without an answer
      std::string target = request_target(conn.message());
      if (!target.starts_with("/callback")) {
        conn.answer(kNotFound);
        continue;
      }
      return judge_callback(conn, target, expected_state);
    }
  }
}

}  // namespace tavro::service
