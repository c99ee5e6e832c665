// Join links: tavro://join?server=…&session=…&community=… (or tavro:join?…)
// opened from a community's website. They are parsed here, written for the
// page, checked against the configured community and matched to a server.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"

namespace tavro::game {

// A parsed link always has a session or a server; each value is 1 to 200
// bytes without outer white space, and `community` has no ASCII capitals.
// A link the page sends back is used exactly as received.
struct JoinLink {
  std::optional<std::string> session;    // a session's remote id
  std::optional<std::string> server;     // a server id in decimal, or a server name
  std::optional<std::string> community;  // the host the link was made for

  bool operator==(const JoinLink&) const = default;
};

constexpr auto json_fields(const JoinLink*) {
  using namespace json;
  return fields(defaulted("session", &JoinLink::session), defaulted("server", &JoinLink::server),
                defaulted("community", &JoinLink::community));
}

// A link as a command argument: an object whose three keys may each be
// missing, null or a string (other keys ignored), or an array of exactly
// three elements, each null or a string, in the order session, server,
// community.
Status tavro_json_read(const json::Value& v, JoinLink& out);

// The link in a text, or none when the text is not a usable join link.
std::optional<JoinLink> parse_join_link(std::string_view text);

// Compact JSON with the keys "session", "server", "community" and null for
// an absent value.
std::string serialize_join_link(const JoinLink& link);

// Whether the link may be used with the community at this address: a link
// without a community always may; otherwise the link's community and the
// address's host must be equal or one a parent domain of the other.
bool link_matches_community(const JoinLink& link, std::string_view community_address);

// What matching needs of a session. The service's session record has these
// members under the same names and can be passed instead.
struct SessionRef {
  std::optional<std::string> remote_id;
  std::optional<std::string> title;
  std::optional<std::int64_t> server_id;
};

template <class S>
concept LinkSession = requires(const S& s) {
  { s.remote_id } -> std::convertible_to<const std::optional<std::string>&>;
  { s.server_id } -> std::convertible_to<const std::optional<std::int64_t>&>;
};

template <class S>
concept LinkServer = requires(const S& s) {
  { s.id } -> std::convertible_to<std::int64_t>;
  { s.name } -> std::convertible_to<const std::string&>;
};

// The first session in list order whose remote id is the link's session;
// only that one counts for the link.
template <LinkSession Session>
const Session* find_link_session(const JoinLink& link, const std::vector<Session>& sessions) {
  if (!link.session) return nullptr;
  for (const auto& s : sessions)
    if (s.remote_id && *s.remote_id == *link.session) return &s;
  return nullptr;
}

namespace detail {
bool same_ascii_ci(std::string_view a, std::string_view b);
}

// The id of the server the link means: the server of the link's session
// when that server is listed, else the first server whose id written in
// decimal is the link's server text, else the first whose name equals it
// ignoring ASCII case.
template <LinkSession Session, LinkServer Server>
std::optional<std::int64_t> match_join_link(const JoinLink& link, const std::vector<Session>& sessions,
                                            const std::vector<Server>& servers) {
  if (const Session* s = find_link_session(link, sessions); s && s->server_id) {
    for (const auto& server : servers)
      if (server.id == *s->server_id) return server.id;
  }
  if (!link.server) return std::nullopt;
  for (const auto& server : servers)
    if (std::to_string(server.id) == *link.server) return server.id;
  for (const auto& server : servers)
    if (detail::same_ascii_ci(server.name, *link.server)) return server.id;
  return std::nullopt;
}

}  // namespace tavro::game
