// What the radio plugin installation found and did for one server.
#pragma once

#include <optional>
#include <string>

#include "common/json/record.h"

namespace tavro::teamspeak {

struct RadioPluginStatus {
  std::optional<std::string> radio;      // the server's radio mod: "acre2" or "tfar"
  std::optional<std::string> teamspeak;  // the TeamSpeak 3 client that was used
  std::optional<std::string> mod_path;   // the radio mod's folder that was used
  std::optional<std::string> plugin;     // "up_to_date", "installed" or "locked"
  std::optional<std::string> error;
  bool operator==(const RadioPluginStatus&) const = default;
};
constexpr auto json_fields(const RadioPluginStatus*) {
  using namespace json;
  using R = RadioPluginStatus;
  return fields(defaulted("radio", &R::radio), defaulted("teamspeak", &R::teamspeak),
                defaulted("mod_path", &R::mod_path), defaulted("plugin", &R::plugin), defaulted("error", &R::error));
}

}  // namespace tavro::teamspeak
