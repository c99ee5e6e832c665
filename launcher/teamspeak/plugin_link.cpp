#include "launcher/teamspeak/plugin_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text/encoding.h"
#include "common/text/text.h"
#include "launcher/platform/files.h"

namespace tavro::teamspeak {

namespace proto = radio::protocol;

namespace {

std::string seconds_text(std::chrono::milliseconds t) {
  auto ms = t.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

Error stopped_answering(std::chrono::milliseconds timeout) {
  return Error("the TeamSpeak plugin stopped answering (nothing came for " + seconds_text(timeout) + ")");
}

Error not_running(int err) {
  return Error("TeamSpeak isn't running with Tavro's plugin", Error(platform::os_error_text(err)));
}

// Something listens on the port (or may), but no connection came about.
Error unreachable(int err) { return Error(std::string(kPluginPortUnreachable), Error(platform::os_error_text(err))); }

// How long an attempt to connect waits for the plugin's side to answer;
// every tenth waits kPatientAttempt. A listener whose queue of connections
// is full ignores a connection's first packet, which the system sends again
// only a second later, then three: under a flood that the plugin takes more
// slowly than it comes, fresh attempts this often get many more chances
// within the bound. On loopback a listener with room answers within the
// connect itself; the patient attempts serve a machine so busy that it
// doesn't. An attempt that fails at once waits as long before the next.
constexpr std::chrono::milliseconds kConnectAttempt{10};
constexpr std::chrono::milliseconds kPatientAttempt{100};

// Failures of one attempt that a fresh one, from another address, may not
// meet: no local port left to the plugin's address from this one (a flood
// of connections uses them up), nothing listening (the plugin between two
// runs), a handshake the system gave up on.
bool worth_another_attempt(int err) {
  return err == EADDRNOTAVAIL || err == EAGAIN || err == EADDRINUSE || err == ECONNREFUSED || err == ETIMEDOUT ||
         err == ECONNRESET;
}

// A source address for one attempt, at random in 127.0.0.0/8 (neither the
// network's first nor its last address). The local ports to one address of
// the plugin run out when a flood from another program holds them all from
// 127.0.0.1; from an address of its own the relay finds the whole range free.
// The plugin takes any peer of 127.0.0.0/8.
std::uint32_t random_source_address() {
  const std::string r = text::random_bytes(3);
  std::uint32_t low = static_cast<std::uint32_t>(static_cast<unsigned char>(r[0])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(r[1])) << 8 |
                      static_cast<unsigned char>(r[2]);
  low = std::clamp<std::uint32_t>(low, 1, 0xfffffe);
  return 0x7f000000u | low;
}

// A non-blocking socket bound to a random loopback address, its port left
// for the connect to choose (so that it is picked for the plugin's address
// alone). A bind the system refuses leaves the socket unbound: it then
// connects from 127.0.0.1 as before.
Result<int> loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unreachable(errno);
  int on = 1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(random_source_address());
  if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) == 0)
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  return fd;
}

// A blocking socket connected to 127.0.0.1:`port` within `timeout`.
Result<int> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = Clock::now() + timeout;
  for (int attempt = 0;; ++attempt) {
    TAVRO_TRY(int fd, loopback_socket());
    const auto began = Clock::now();
    const auto longest = attempt % 10 == 9 ? kPatientAttempt : kConnectAttempt;
    const auto end = std::min(deadline, began + longest);
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do ready = ::poll(&p, 1, static_cast<int>(std::max(left, std::chrono::milliseconds(0)).count()));
      while (ready < 0 && errno == EINTR);
      socklen_t len = sizeof err;
      if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (ready == 0) err = ETIMEDOUT;
    }
    if (err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err == 0) return fd;
    ::close(fd);
    if (!worth_another_attempt(err)) return unreachable(err);
    if (Clock::now() >= deadline) {
      // Said only when nobody listened on the plugin's port: a connect that
      // failed otherwise doesn't tell whether TeamSpeak runs.
      if (err == ECONNREFUSED) return not_running(err);
      return unreachable(err);
    }
    // An attempt that failed at once waits out its time before the next.
    if (const auto rest = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()); rest.count() > 0)
      ::poll(nullptr, 0, static_cast<int>(rest.count()));
  }
}

}  // namespace

PluginLink::PluginLink(int fd, std::chrono::milliseconds timeout)
    : fd_(fd), timeout_(timeout), reader_([this](char* buf, std::size_t size) { return receive(buf, size); }) {}

PluginLink::~PluginLink() { ::close(fd_); }

Result<std::unique_ptr<PluginLink>> PluginLink::open(const std::string& key, const PluginLinkOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  for (;;) {
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(1));
    TAVRO_TRY(int fd, connect_loopback(options.port, left));
    std::unique_ptr<PluginLink> link(new PluginLink(fd, options.timeout));
    // The key goes only to a program of the player's own account: another
    // account's program may hold the port (before TeamSpeak binds it, or
    // instead of it), and with the key it could drive the player's plugin.
    PortOwnerCheck owner{options.port, left, ::geteuid(), options.kernel};
    auto other = check_port_owner(fd, owner);
    // Under a flood the plugin closes, unheard, a connection whose key line
    // isn't there yet when it needs the room (this thread may be slow to send
    // it on a busy machine): a fresh connection, within the bound, may do.
    if (!other && other.error().message() == kPluginClosed && Clock::now() < deadline) continue;
    if (!other) return std::move(other).error();
    if (*other == OtherEnd::unfinished && Clock::now() < deadline) continue;
    if (*other != OtherEnd::ours) return stopped_answering(options.timeout);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options.timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(options.timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto accepted = link->exchange("KEY " + key);
    if (!accepted && link->hung_up_ && Clock::now() < deadline) continue;
    if (!accepted) return std::move(accepted).error();
    if (*accepted != "OK") return Error(proto::answered(*accepted));
    TAVRO_TRY(std::string greeting, link->exchange(proto::request_line(proto::Hello{})));
    if (!proto::is_hello_reply(greeting)) return Error(proto::answered(greeting));
    return link;
  }
}

Result<std::size_t> PluginLink::receive(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return stopped_answering(timeout_);
    hung_up_ = errno == ECONNRESET;
    return Error(platform::os_error_text(errno));
  }
}

Result<std::string> PluginLink::exchange(std::string_view request) {
  std::string line = std::string(request) + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return stopped_answering(timeout_);
    if (n < 0) {
      hung_up_ = errno == EPIPE || errno == ECONNRESET;
      return Error(platform::os_error_text(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  TAVRO_TRY(std::string reply, reader_.read_bounded_line(proto::kLineLimit));
  if (reply.empty()) {
    hung_up_ = true;
    return Error("the TeamSpeak plugin hung up");
  }
  return std::string(text::trim(reply));
}

Result<std::string> PluginLink::read_exact(std::size_t n) { return reader_.read_exact(n); }

}  // namespace tavro::teamspeak
