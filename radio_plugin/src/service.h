// Direct mode's own small HTTP client: where the service's address comes
// from (the server file beside the plugin), what a request is and what
// comes back, and the store of the plugin's own token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::radio {

inline constexpr std::string_view kUserAgent = "tavro-radio/0.2.0";
inline constexpr std::size_t kMaxReplyBody = 1048576;
// The most a request waits for its connection, whatever its time-out.
inline constexpr std::chrono::milliseconds kMaxConnectWait{10000};

struct TransportRequest {
  std::string url;
  std::chrono::milliseconds timeout{10000};  // whole seconds in the plugin's own requests
  std::string method = "GET";
  std::string body;  // empty: no body
  std::optional<std::string> token;
  std::optional<std::string> content_type;
};

// Any status is a reply; only transport failures are failures.
struct TransportReply {
  std::uint16_t status = 0;
  std::string body;  // at most kMaxReplyBody bytes
};

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;
  // May be called from two threads at once. A failure's message is a plain
  // text ("not a web address: …", "bad port in …", the system's error,
  // "Ostrel's server sent far too much").
  virtual Result<TransportReply> request(const TransportRequest& request) = 0;
  // Ends the requests in flight and refuses new ones ("TeamSpeak is
  // closing"): the plugin is shutting down.
  virtual void cancel() = 0;
};

// Where direct mode keeps its token between runs of TeamSpeak.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token; none when there is none or it can't be read.
  virtual std::optional<std::string> load() = 0;
  // A failure's message is the text the player sees.
  virtual tavro::Status save(const std::string& token) = 0;
  // Forgets the token; failures are ignored.
  virtual void remove() = 0;
};

// The service address the server file names: its first line, trimmed,
// without trailing "/", an https address, or an http one only for an exact
// loopback host ("127.0.0.1", "[::1]" or "localhost" followed by ":", "/" or
// the end), with a host and only visible ASCII other than "#", "?" and "@"
// after the scheme. None otherwise.
std::optional<std::string> parse_server_file(std::string_view text);

// A request URL taken apart: "http" or "https", the host (an IPv6 literal
// keeps its brackets), the port (443 or 80 when none is written) and the
// path ("/" when there is none). Fails with "not a web address: {url}" or
// "bad port in {url}".
struct WebAddress {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const WebAddress&) const = default;
};
Result<WebAddress> split_url(std::string_view url);

// The name of the token's credential: "Tavro radio transcripts (" + address + ")".
std::string credential_target(std::string_view service_address);

}  // namespace tavro::radio
