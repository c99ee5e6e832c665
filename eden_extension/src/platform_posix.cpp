/*
 * Implements the loopback socket and the environment lookup on POSIX calls. A connection begins in
 * connect_loopback, which hands out an owning Socket; write_all, read_some and duplicate then work
 * on its descriptor until close gives it up. A failed system call becomes an Error whose cause is
 * the text for errno, while an interrupted send or receive is simply repeated.
 */
#include "eden_extension/src/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text/text.h"

namespace tavro::eden {

namespace {
Error system_error(const std::string& what) { return Error(what).caused_by(std::strerror(errno)); }
}  // namespace

std::optional<std::string> read_environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

Status start_sockets() { return {}; }

void Socket::close() {
  if (s_ != kNoSocket) ::close(s_);
  // Without this reset the destructor would close again after an explicit close, and could hit an
  // unrelated descriptor that had been given the same number.
  s_ = kNoSocket;
}

Result<Socket> Socket::connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return system_error("creating a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(s.s_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return system_error("connecting to 127.0.0.1:" + std::to_string(port));
  return s;
}

Status Socket::set_no_delay() {
  int one = 1;
  if (::setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return system_error("switching off send coalescing");
  return {};
}

Result<Socket> Socket::duplicate() const {
  // Takes the lowest free descriptor and marks it close-on-exec in the same step, because the flag
  // is not carried over to a duplicate.
  int d = ::fcntl(s_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return system_error("duplicating a socket");
  return Socket(d);
}

Status Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away must not kill the game with SIGPIPE.
    ssize_t n = ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("writing to the socket");
    }
    // If send takes 4 of 10 bytes, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> Socket::read_some(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(s_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return system_error("reading from the socket");
  }
}

}  // namespace tavro::eden
