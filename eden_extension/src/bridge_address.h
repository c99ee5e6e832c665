// Where the launcher's bridge listens and the token that proves this game was
// started by it, as the launcher passes them in TAVRO_EDEN ("port:token").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::eden {

struct BridgeAddress {
  std::uint16_t port = 0;
  std::string token;  // opaque, never empty; only ever repeated back
};

// Nothing when the value is not an address. The whole value is trimmed; the
// port is decimal from 0 to 65535 (one leading "+" and leading zeros allowed),
// the token is everything after the first ":" exactly as it stands. Port 0 is
// read as written: nothing listens there, so the connection loop keeps
// retrying, which costs the game nothing.
std::optional<BridgeAddress> parse_bridge_address(std::string_view value);

}  // namespace tavro::eden
