// Whether a connection's peer is this machine, for both platforms' sockets.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tavro::radio {

// An IPv4 address in 127.0.0.0/8 or the IPv6 address ::1; anything else,
// an unreadable address included, is not.
inline bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
  if (peer.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  return false;
}

}  // namespace tavro::radio
