// Join links from a website: a link that parses keeps its promises (a
// session or a server, values of 1 to 200 bytes, a community without ASCII
// capitals) and its JSON form for the page reads back to the same link.
#include "fuzz/fuzz.h"
#include "launcher/game/join_link.h"

using namespace tavro;

namespace {
bool fits(const std::optional<std::string>& v) { return !v || (!v->empty() && v->size() <= 200); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto link = game::parse_join_link(text);
  if (!link) return 0;
  fuzz::require(link->session || link->server, "a link names a session or a server");
  fuzz::require(fits(link->session) && fits(link->server) && fits(link->community), "values are 1 to 200 bytes");
  if (link->community)
    fuzz::require(link->community->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                  "the community has no capitals");
  auto back = json::from_text<game::JoinLink>(game::serialize_join_link(*link));
  fuzz::require(back.ok() && *back == *link, "the page's form of a link reads back the same");
  (void)game::link_matches_community(*link, "https://play.example.com");
  (void)game::link_matches_community(*link, text);
  return 0;
}
