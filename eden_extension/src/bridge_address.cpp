/*
 * Splits the launcher's "port:token" text at its first colon, after trimming the whole, and gives
 * nothing if either half is unusable.
 */
#include "eden_extension/src/bridge_address.h"

#include "common/text/text.h"

namespace tavro::eden {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped; a second reaches the digit loop and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested per digit so that long input cannot wrap: "99999999999" stops at 99999.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<BridgeAddress> parse_bridge_address(std::string_view value) {
  std::string_view v = text::trim(value);
  std::size_t colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(v.substr(0, colon));
  std::string_view token = v.substr(colon + 1);
  if (!port || token.empty()) return std::nullopt;
  return BridgeAddress{*port, std::string(token)};
}

}  // namespace tavro::eden
