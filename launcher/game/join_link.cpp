/*
 * Reads join links from link text or from JSON, writes them back as JSON and decides whether one
 * fits a community. Link text is cleaned on the way in: values are trimmed, limited in length and
 * the community lower-cased. The JSON route takes values as they are, so the two can yield
 * different links for the same words.
 */
#include "launcher/game/join_link.h"

#include "common/text/text.h"
#include "common/url/url.h"

namespace tavro::game {

namespace {

// Counted in bytes after decoding and trimming; a longer value is skipped, not cut.
constexpr std::size_t kMaxValueBytes = 200;

// "join" as the host (tavro://join?…) or as the path (tavro:join?…), with
// any slashes around it.
bool names_join(const url::Url& u) {
  std::string place = u.host().value_or(u.pathname());
  std::string_view s = place;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return detail::same_ascii_ci(s, "join");
}

// The size check rules out equal names and keeps the index in range. For "b.c" and "a.b.c" the
// byte at 5 - 3 - 1 = 1 is a dot, so it holds; "ab.c" also ends in "b.c", but the byte at 0 is
// "a".
bool is_parent_domain(std::string_view parent, std::string_view child) {
  return child.size() > parent.size() && child.ends_with(parent) && child[child.size() - parent.size() - 1] == '.';
}

}  // namespace

namespace detail {

// With equal lengths, a prefix match is a match of the whole text.
bool same_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::starts_with_ascii_ci(a, b);
}

}  // namespace detail

Status tavro_json_read(const json::Value& v, JoinLink& out) {
  if (v.is_object()) return json::read_record(v, out);
  if (!v.is_array()) return json::invalid_type(v, "a join link object or an array of three");
  const auto& items = v.as_array();
  if (items.size() != 3) return json::invalid_value(v, "an array of three");
  // Filled separately so that `out` is assigned only once all three elements have been read.
  JoinLink link;
  TAVRO_CHECK(json::read_value(items[0], link.session));
  TAVRO_CHECK(json::read_value(items[1], link.server));
  TAVRO_CHECK(json::read_value(items[2], link.community));
  out = std::move(link);
  return {};
}

std::optional<JoinLink> parse_join_link(std::string_view input) {
  auto u = url::parse(text::trim(input));
  if (!u.ok() || u->scheme() != "tavro" || !names_join(*u)) return std::nullopt;
  JoinLink link;
  for (auto& [name, raw] : url::parse_form(u->query().value_or(""))) {
    std::string_view value = text::trim(raw);
    // Skipping leaves an earlier value standing: "server=7&server=%20" keeps 7, while
    // "server=7&server=9" ends with 9.
    if (value.empty() || value.size() > kMaxValueBytes) continue;
    if (name == "server")
      link.server = std::string(value);
    else if (name == "session")
      link.session = std::string(value);
    else if (name == "community")
      link.community = text::ascii_lower(value);
  }
  // A community alone names nothing to join.
  if (!link.session && !link.server) return std::nullopt;
  return link;
}

std::string serialize_join_link(const JoinLink& link) {
  // Values read from links and from JSON are UTF-8 already; this keeps the
  // writer from failing on one built some other way.
  JoinLink clean = link;
  for (auto* value : {&clean.session, &clean.server, &clean.community})
    if (*value) **value = text::utf8_lossy(**value);
  return json::to_compact(clean).value();
}

bool link_matches_community(const JoinLink& link, std::string_view community_address) {
  // Comes before the address is parsed, so such a link passes even when the address is empty or
  // unreadable.
  if (!link.community) return true;
  auto address = url::parse(community_address);
  if (!address.ok()) return false;
  auto host = address->host();
  if (!host || host->empty()) return false;
  std::string h = text::ascii_lower(*host);
  const std::string& c = *link.community;
  // Works in both directions: with the host "a.b.c", a link for "b.c" and one for "x.a.b.c" both
  // fit.
  return c == h || is_parent_domain(c, h) || is_parent_domain(h, c);
}

}  // namespace tavro::game
