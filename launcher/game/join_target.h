// Resolving a join link to the server it means, for the page to select.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/record.h"
#include "launcher/core/app_state.h"
#include "launcher/game/join_link.h"

namespace tavro::game {

struct JoinTarget {
  std::int64_t server_id = 0;
  std::optional<std::string> session_title;
  bool operator==(const JoinTarget&) const = default;
};
constexpr auto json_fields(const JoinTarget*) {
  using namespace json;
  return fields(required("server_id", &JoinTarget::server_id), required("session_title", &JoinTarget::session_title));
}

// Checks the link against the configured community and finds its server
// among the published ones (through its session when it names one).
core::UiResult<JoinTarget> resolve_join_link(core::AppState& state, const JoinLink& link);

}  // namespace tavro::game
