#include "launcher/game/game_commands.h"

#include "launcher/game/profiles.h"
#include "launcher/game/steam.h"

namespace tavro::game {

namespace fs = std::filesystem;
using core::AppState;
using core::Args;
using Reply = core::UiResult<json::Out>;

namespace {

Reply detect_arma(AppState&, const Args&) {
  auto exe = find_arma_exe();
  if (!exe) return json::Out(nullptr);
  return json::Out(exe->string());
}

Reply workshop_dirs(AppState& state, const Args&) {
  json::Out out = json::Out::array();
  for (const auto& dir : state.deps().steam_workshop_dirs()) out.push_back(dir.string());
  return out;
}

Reply list_profiles(AppState& state, const Args&) {
  return json::write_value(arma_profiles(state.current_settings().arma_exe));
}

Reply proton_status_body(AppState& state, const Args&) {
  return json::write_value(proton_status(find_proton_setup(state.current_settings())));
}

Reply launch_reply(core::UiResult<LaunchReply> r) {
  if (!r) return std::move(r).error();
  return json::write_value(*r);
}

}  // namespace

void register_game_commands(core::CommandTable& t, LaunchServices services) {
  t.set_body("detect_arma", detect_arma);
  t.set_body("workshop_dirs", workshop_dirs);
  t.set_body("list_profiles", list_profiles);
  t.set_body("proton_status", proton_status_body);
  t.set_body("play", [services](AppState& state, const Args& args) {
    return launch_reply(play(state, args.get<std::int64_t>("serverId"), args.get<bool>("force"), services));
  });
  t.set_body("launch_offline", [services](AppState& state, const Args& args) {
    return launch_reply(launch_offline(state, args.get<std::int64_t>("serverId"), args.get<bool>("force"), services));
  });
}

void wire_game(core::StartupHooks& hooks, core::CommandTable& table) {
  hooks.deps.steam_workshop_dirs = steam_workshop_dirs;
  register_game_commands(table, default_launch_services());
}

}  // namespace tavro::game
