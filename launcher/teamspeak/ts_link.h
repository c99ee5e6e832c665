// The ts3server:// link that makes TeamSpeak 3 join a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::teamspeak {

struct TsTarget {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> password;
};

// "ts3server://<host>?port=<port>", then the trimmed nickname and the
// password (each only when not empty), percent-encoded.
std::string ts3server_link(const TsTarget& target, const std::string& nickname);

}  // namespace tavro::teamspeak
