// Who took the other end of a loopback TCP connection. The radio plugin's
// port admits any program that presents the key, and any program of any
// account on this computer may listen on that port before TeamSpeak does; so
// before the relay says a word on a connection it makes sure that the program
// holding the other end runs under the player's own account. The kernel's
// socket tables (/proc/net/tcp and /proc/net/tcp6) name the owner of every
// socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::teamspeak {

// What the relay's status says when the port's holder is not the player's.
inline constexpr std::string_view kPortHeldByOther = "another program on this computer holds the TeamSpeak plugin's port";

// The server side of a connection from 127.0.0.1:`client_port` to
// 127.0.0.1:`server_port` as a socket table shows it.
struct PeerEntry {
  unsigned uid = 0;
  // Established and taken by a program (it has an inode). Until its program
  // accepts it, a connection may be listed under root whoever listens.
  bool taken = false;
  bool operator==(const PeerEntry&) const = default;
};

// That entry in the text of one socket table (tcp or tcp6; in tcp6 the
// address is the IPv4-mapped ::ffff:127.0.0.1). When several lines match, a
// taken one wins. None when no line matches.
std::optional<PeerEntry> find_peer_entry(std::string_view table, std::uint16_t server_port,
                                         std::uint16_t client_port);

struct PortOwnerCheck {
  std::uint16_t server_port = 0;
  // How long to wait for the other end to be taken by its program.
  std::chrono::milliseconds timeout{5000};
  // The socket tables; one that doesn't exist (tcp6 on a kernel without
  // IPv6) counts as empty.
  std::vector<std::filesystem::path> tables = {"/proc/net/tcp", "/proc/net/tcp6"};
  unsigned own_uid = 0;  // the launcher's
};

// True when the connected socket `fd`'s other end is held by a program of
// `own_uid`; false when it is listed but no program took it within the
// time-out (a server busy with another client). Fails with kPortHeldByOther
// (the reason as its cause) when it belongs to another account, when no
// table lists it or a table can't be read.
Result<bool> check_port_owner(int fd, const PortOwnerCheck& check);

}  // namespace tavro::teamspeak
