// Starting Arma 3 with a server's mods: joined to the server (`play`) or
// offline for the editor (`launch_offline`), under Proton in Arma's prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"
#include "launcher/core/app_state.h"
#include "launcher/game/proton.h"
#include "launcher/teamspeak/radio_plugin_status.h"

namespace tavro::game {

struct LaunchReply {
  std::string command_line;              // the program quoted, then the arguments, password masked
  std::vector<std::string> missing;      // mods not found, when that kept the game from starting
  std::optional<std::string> teamspeak;  // the TeamSpeak link opened, without its password
  std::optional<teamspeak::RadioPluginStatus> radio;
};
constexpr auto json_fields(const LaunchReply*) {
  using namespace json;
  using R = LaunchReply;
  return fields(required("command_line", &R::command_line), required("missing", &R::missing),
                required("teamspeak", &R::teamspeak), required("radio", &R::radio));
}

// What a start needs of the TeamSpeak integration, the Eden bridge and the
// service client. A part this build lacks is left empty: its step is then
// skipped with a line in the log.
struct LaunchServices {
  // Installs or refreshes the radio plugins for the server; never fails.
  std::function<teamspeak::RadioPluginStatus(const core::Settings&, const service::Server&)> install_ts_plugin;
  // Writes the editor mod "@tavro_eden" into the configuration folder and
  // gives its path.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> install_eden_mod;
  // Tells the service which Steam account plays; never fails.
  std::function<void(core::AppState&)> report_steam_account;
  Host host;
};

LaunchServices default_launch_services();

core::UiResult<LaunchReply> play(core::AppState& state, std::int64_t server_id, bool force,
                                 const LaunchServices& services);
core::UiResult<LaunchReply> launch_offline(core::AppState& state, std::int64_t server_id, bool force,
                                           const LaunchServices& services);

}  // namespace tavro::game
