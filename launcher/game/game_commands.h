// The game launch's commands and what it brings to the launcher's start-up.
#pragma once

#include "launcher/core/dispatcher.h"
#include "launcher/core/setup.h"
#include "launcher/game/launch.h"

namespace tavro::game {

// Registers detect_arma, workshop_dirs, list_profiles, proton_status, play,
// launch_offline and resolve_join_link.
void register_game_commands(core::CommandTable& table, LaunchServices services);

// Fills what the rest of the launcher asks of the game launch (Steam's
// workshop folders and account, mod folders, the mission cache) and
// registers the commands.
void wire_game(core::StartupHooks& hooks, core::CommandTable& table);

}  // namespace tavro::game
