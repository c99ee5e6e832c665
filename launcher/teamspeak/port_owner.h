// Who took the other end of a loopback TCP connection. The radio plugin's
// port admits any program that presents the key, and any program of any
// account on this computer may listen on that port before TeamSpeak does; so
// before the relay says a word on a connection it makes sure that the program
// holding the other end runs under the player's own account. The kernel's
// socket diagnostics (the sock_diag netlink interface) name the owner of that
// one socket, asked for by its exact address pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace tavro::teamspeak {

// What the relay's status says when the port's holder is not the player's.
inline constexpr std::string_view kPortHeldByOther = "another program on this computer holds the TeamSpeak plugin's port";
// When the other end went away before the key was sent.
inline constexpr std::string_view kPluginClosed = "the TeamSpeak plugin closed the connection";
// When the kernel can't be asked who holds it.
inline constexpr std::string_view kPortOwnerUnknown =
    "couldn't find out which program holds the TeamSpeak plugin's port";

// The server side of a loopback connection, as the kernel names it.
struct ServerSide {
  // The handshake is done and the connection not yet closing.
  bool established = false;
  // Its program has accepted it (the socket has an inode).
  bool accepted = false;
  // Once accepted, the account of the program that took it. Before, the
  // listener's account on kernels that name it from the moment the
  // connection is made, else root.
  unsigned uid = 0;
  bool operator==(const ServerSide&) const = default;
};

// The launcher's end of a loopback connection: an address of 127.0.0.0/8
// (in host byte order) and a port.
struct ClientEnd {
  std::uint32_t address = 0x7f000001;  // 127.0.0.1
  std::uint16_t port = 0;
};

// The server side of the connection from `client` to 127.0.0.1:`server_port`
// (a connection taken by an IPv6 listener that takes IPv4 too included);
// none when the kernel holds none.
Result<std::optional<ServerSide>> find_server_side(std::uint16_t server_port, ClientEnd client);

// Whether this kernel names the owner of a connection's server side before
// its program accepts it. Learnt once, from a connection of its own made to a
// listener of an account other than root (as root, one made as "nobody").
bool kernel_names_owner_before_accept();

// How the check asks the kernel; tests stand in for kernels of other kinds.
struct SocketDiagnostics {
  std::function<Result<std::optional<ServerSide>>(std::uint16_t server_port, ClientEnd client)> server_side =
      find_server_side;
  std::function<bool()> names_owner_before_accept = kernel_names_owner_before_accept;
};

// On loopback a handshake that the listener has room for ends at once.
inline constexpr std::chrono::milliseconds kHandshakeTime{50};

struct PortOwnerCheck {
  std::uint16_t server_port = 0;
  // How long to wait for the other end to be known.
  std::chrono::milliseconds timeout{5000};
  unsigned own_uid = 0;  // the launcher's
  SocketDiagnostics kernel{};
  // How long the server's side may take to finish the handshake.
  std::chrono::milliseconds handshake = kHandshakeTime;
};

// What the check found out about the connected socket's other end.
enum class OtherEnd {
  // A program of the launcher's own account holds it.
  ours,
  // Its owner wasn't named within the time-out (on a kernel that names it
  // only at the accept, a server busy with other clients).
  unknown,
  // The handshake wasn't finished on the server's side within its time
  // (kHandshakeTime): the listener's queue was full when it ended there, and
  // the system tries again only a second or more later. A fresh connection
  // does better.
  unfinished,
};

// What holds the connected socket `fd`'s other end. Fails with
// kPortHeldByOther (the other uid as its cause) when another account's
// program holds it, with kPluginClosed when the other end closed the
// connection or the kernel no longer holds it, with kPortOwnerUnknown when
// the kernel can't be asked.
Result<OtherEnd> check_port_owner(int fd, const PortOwnerCheck& check);

}  // namespace tavro::teamspeak
