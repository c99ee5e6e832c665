// The radio relay's published state, and the page's record of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/record.h"

namespace tavro::teamspeak {

struct RelayStatus {
  bool available = false;
  std::optional<bool> tavro_enabled;
  std::optional<bool> consent;
  bool verified = false;
  bool in_game = false;
  bool plugin_connected = false;
  bool armed = false;
  std::uint64_t sent = 0;
  std::optional<std::string> error;
  std::optional<std::string> refused;
  bool notice_seen = false;
  bool operator==(const RelayStatus&) const = default;
};

// The page's record: the relay's fields with `notice_seen` taken from the
// current settings.
using RadioTranscriptsStatus = RelayStatus;

constexpr auto json_fields(const RelayStatus*) {
  using namespace json;
  using R = RelayStatus;
  return fields(defaulted("available", &R::available), defaulted("tavro_enabled", &R::tavro_enabled),
                defaulted("consent", &R::consent), defaulted("verified", &R::verified),
                defaulted("in_game", &R::in_game), defaulted("plugin_connected", &R::plugin_connected),
                defaulted("armed", &R::armed), defaulted("sent", &R::sent), defaulted("error", &R::error),
                defaulted("refused", &R::refused), defaulted("notice_seen", &R::notice_seen));
}

}  // namespace tavro::teamspeak
