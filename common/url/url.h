// Web addresses parsed the way browsers parse them (the WHATWG URL rules),
// for absolute addresses only: the community address, links the page asks
// to open, the sign-in link and its loopback callback, and join links.
// Also the application/x-www-form-urlencoded reader and writer used for
// query strings. Linux only: international host names go through ICU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavro::url {

// Name/value pairs of a form-encoded query, in their order; repeats kept.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  std::string serialized;  // "example.com", "127.0.0.1", "[::1]", "" ...
  std::uint32_t ipv4 = 0;  // the address, for HostKind::ipv4
};

class Url {
 public:
  // Lower-case, without the ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // Percent-encoded, as in the serialisation.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The serialised host without the port; none when the address has no
  // host at all (mailto:x, tavro:join). File addresses may have an empty host.
  std::optional<std::string> host() const;
  const std::optional<Host>& host_info() const { return host_; }
  // None when absent or when it is the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }

  // "/a/b" for a hierarchical path, the text itself for an opaque one
  // (the "join?x" of "tavro:join?x" has the path "join").
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // The query without "?" (none when the address has no "?"), and in the
  // page's form: "?" and the query, or "" when it is absent or empty.
  const std::optional<std::string>& query() const { return query_; }
  std::string search() const;
  // Likewise for the fragment and "#".
  const std::optional<std::string>& fragment() const { return fragment_; }
  std::string hash() const;

  // The whole address in its normalised form.
  std::string href() const;

  // Adds form-encoded pairs to the end of the query ("&" after an existing
  // non-empty query, else the query becomes just these pairs).
  void append_query_pairs(const FormPairs& pairs);

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses an absolute address. A failure's message describes the fault
// briefly ("relative URL without a base", "empty host", "invalid port
// number", "invalid international domain name", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid host
// character"). Bytes that are not UTF-8 are read as U+FFFD.
Result<Url> parse(std::string_view input);

// Whether the host is this machine: the name "localhost", an IPv4 address
// in 127.0.0.0/8 or the IPv6 address ::1. Names that merely begin with
// "localhost" or "127." are not.
bool is_loopback_host(const Url& url);

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view input);

// Reads application/x-www-form-urlencoded text: pairs split on "&", empty
// pieces skipped, the first "=" splits name from value, "+" is a blank,
// percent escapes are decoded and bytes that are not UTF-8 become U+FFFD.
FormPairs parse_form(std::string_view input);

// Writes pairs in that form: ASCII letters, digits and "*-._" stay, a blank
// becomes "+", every other byte "%XX" (upper-case hex).
std::string serialize_form(const FormPairs& pairs);

}  // namespace tavro::url
