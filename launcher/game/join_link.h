// Join links: tavro://join?server=...&session=...&community=...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.h"

namespace tavro::game {

struct JoinLink {
  std::optional<std::string> session;
  std::optional<std::string> server;
  std::optional<std::string> community;
  bool operator==(const JoinLink&) const = default;
};
constexpr auto json_fields(const JoinLink*) {
  using namespace json;
  return fields(defaulted("session", &JoinLink::session), defaulted("server", &JoinLink::server),
                defaulted("community", &JoinLink::community));
}

// The link a text names, or nothing; never fails.
std::optional<JoinLink> parse_join_link(std::string_view text);

}  // namespace tavro::game
