/*
 * Checks and takes apart the web addresses direct mode uses, keeping no state and opening no
 * connection. The server file's text becomes a base address without a trailing slash, ready for a
 * path such as "/api/…" to be appended. A full request URL is split into scheme, host, port and
 * path. The splitter doesn't repeat the rules for which server is acceptable.
 */
#include "radio_plugin/src/service.h"

#include <algorithm>

#include "common/text/text.h"

namespace tavro::radio {

namespace {

// The rest after "http://" names this machine exactly.
bool exact_loopback_host(std::string_view rest) {
  // A matching prefix isn't enough, since "localhost.example" starts with a loopback name too: the
  // next character must end the host.
  for (std::string_view host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (!rest.starts_with(host)) continue;
    const std::string_view after = rest.substr(host.size());
    if (after.empty() || after.front() == ':' || after.front() == '/') return true;
  }
  return false;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 65535 before the next one and the product
    // can't overflow 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> parse_server_file(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  while (line.ends_with('/')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;

  std::string_view rest;
  if (line.starts_with("https://")) {
    rest = line.substr(8);
  } else if (line.starts_with("http://")) {
    // Plain http would carry the token and the player's voice in clear: only
    // to this machine.
    rest = line.substr(7);
    if (!exact_loopback_host(rest)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (rest.substr(0, rest.find('/')).empty()) return std::nullopt;
  const bool clean = std::all_of(rest.begin(), rest.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E && c != '#' && c != '?' && c != '@';
  });
  if (!clean) return std::nullopt;
  return std::string(line);
}

Result<WebAddress> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  // Without "://" the scheme stays empty and is refused, so sep + 3 is only computed from a real
  // position.
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return Error("not a web address: " + std::string(url));
  WebAddress a;
  a.https = scheme == "https";
  const std::string_view after = url.substr(sep + 3);
  const std::size_t slash = after.find('/');
  const std::string_view authority = after.substr(0, slash);
  a.path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));

  // An IPv6 literal keeps its colons inside brackets; otherwise the last
  // ":" separates the port.
  std::size_t colon = authority.rfind(':');
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // "[::1]:8080" has its bracket at 4 and the port's colon at 5; "[::1]" alone finds no colon
    // and gets the default port.
    if (close != std::string_view::npos) colon = authority.find(':', close);
  }
  a.host = std::string(authority.substr(0, colon));
  if (colon == std::string_view::npos) {
    a.port = a.https ? 443 : 80;
  } else {
    auto port = port_number(authority.substr(colon + 1));
    if (!port) return Error("bad port in " + std::string(url));
    a.port = *port;
  }
  return a;
}

std::string credential_target(std::string_view service_address) {
  return "Tavro radio transcripts (" + std::string(service_address) + ")";
}

}  // namespace tavro::radio
