#include "launcher/teamspeak/port_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "launcher/platform/files.h"

namespace tavro::teamspeak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kEstablished = 1;  // the kernel's TCP_ESTABLISHED
constexpr unsigned kNobody = 65534;

Error os_error(std::string what, int err) { return Error(std::move(what), Error(platform::os_error_text(err))); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

Result<ClientEnd> local_end(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error("getsockname", errno);
  if (addr.sin_family != AF_INET) return Error("not an IPv4 socket");
  return ClientEnd{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

Result<std::uint16_t> local_port(int fd) {
  TAVRO_TRY(ClientEnd end, local_end(fd));
  return end.port;
}

// Whether an address the kernel gave (IPv4, or IPv6 for a socket of an IPv6
// listener that takes IPv4 too, as an IPv4-mapped address) is `address`.
bool same_address(std::uint8_t family, const std::uint32_t (&given)[4], std::uint32_t address) {
  if (family == AF_INET) return given[0] == htonl(address);
  return family == AF_INET6 && given[0] == 0 && given[1] == 0 && given[2] == htonl(0xffff) &&
         given[3] == htonl(address);
}

// A connection of its own to a listener made under an account other than
// root: the kernel names that account before the accept, or root.
bool probe_owner_before_accept() {
  const bool root = ::geteuid() == 0;
  const unsigned account = root ? kNobody : ::geteuid();
  int made = -1;
  if (root) {
    // The file-system uid is the calling thread's alone, and names the
    // sockets it makes.
    const int was = ::setfsuid(kNobody);
    made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(static_cast<uid_t>(was));
  } else {
    made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  platform::UniqueFd listener(made);
  sockaddr_in addr = loopback(0);
  if (!listener.ok() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0)
    return false;
  auto server_port = local_port(listener.get());
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server_port || !client.ok()) return false;
  addr = loopback(*server_port);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  auto client_end = local_end(client.get());
  if (!client_end) return false;
  // The handshake's last step may still be on its way when connect returns.
  for (const auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    auto side = find_server_side(*server_port, *client_end);
    if (!side) return false;
    if (*side && (*side)->established) return (*side)->uid == account;
  }
  return false;
}

}  // namespace

Result<std::optional<ServerSide>> find_server_side(std::uint16_t server_port, ClientEnd client) {
  platform::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.ok()) return os_error("couldn't open the kernel's socket diagnostics", errno);
  // The kernel answers within the request; the time-out only guards a wait
  // for an answer that never comes.
  timeval tv{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The one socket whose local end is 127.0.0.1:server_port and whose remote
  // end is the client's address and port.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(server_port);
  ask.req.id.idiag_dport = htons(client.port);
  ask.req.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.req.id.idiag_dst[0] = htonl(client.address);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return os_error("couldn't ask the kernel's socket diagnostics", errno);

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(nl.get(), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return os_error("no answer from the kernel's socket diagnostics", errno);
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err{};
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof err)) break;
      std::memcpy(&err, NLMSG_DATA(h), sizeof err);
      if (err.error == -ENOENT) return std::optional<ServerSide>();
      return os_error("the kernel's socket diagnostics failed", -err.error);
    }
    inet_diag_msg m{};
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof m)) continue;
    std::memcpy(&m, NLMSG_DATA(h), sizeof m);
    // Without such a connection the kernel may answer with the port's
    // listener instead.
    if (ntohs(m.id.idiag_sport) != server_port || ntohs(m.id.idiag_dport) != client.port ||
        !same_address(m.idiag_family, m.id.idiag_dst, client.address))
      return std::optional<ServerSide>();
    return std::optional<ServerSide>(ServerSide{m.idiag_state == kEstablished, m.idiag_inode != 0, m.idiag_uid});
  }
  return Error("the kernel's socket diagnostics gave an answer that can't be read");
}

bool kernel_names_owner_before_accept() {
  static const bool names = probe_owner_before_accept();
  return names;
}

Result<OtherEnd> check_port_owner(int fd, const PortOwnerCheck& check) {
  auto own_end = local_end(fd);
  if (!own_end)
    return Error(std::string(kPortOwnerUnknown),
                 Error("the launcher's end of the connection can't be read", own_end.error()));
  const ClientEnd client = *own_end;
  // Connecting to a port nobody listens on can meet itself when the system
  // picks that very address and port for the launcher's end.
  if (client.address == INADDR_LOOPBACK && client.port == check.server_port)
    return Error("TeamSpeak isn't running with Tavro's plugin")
        .caused_by("the connection came back to the launcher itself");

  const auto start = Clock::now();
  const auto deadline = start + check.timeout;
  bool established = false;
  for (;;) {
    auto side = check.kernel.server_side(check.server_port, client);
    if (!side) return Error(std::string(kPortOwnerUnknown), side.error());
    if (*side && (*side)->established) {
      established = true;
      const ServerSide& s = **side;
      // Before the accept, some kernels name root whoever listens.
      if (s.accepted || check.kernel.names_owner_before_accept()) {
        if (s.uid == check.own_uid) return OtherEnd::ours;
        return Error(std::string(kPortHeldByOther))
            .caused_by("the program on port " + std::to_string(check.server_port) + " runs as user " +
                       std::to_string(s.uid));
      }
    } else if (established) {
      return Error(std::string(kPluginClosed));
    }
    const auto now = Clock::now();
    if (!established && now - start >= check.handshake) return OtherEnd::unfinished;
    if (now >= deadline) return OtherEnd::unknown;
    // A little while, or until the other end closes the connection.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 1) > 0 && p.revents != 0) return Error(std::string(kPluginClosed));
  }
}

}  // namespace tavro::teamspeak
