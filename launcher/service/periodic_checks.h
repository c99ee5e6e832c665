// The two passes that talk to the service without the player asking: the
// Steam account report and the sessions check behind the mission prefetch.
// Neither fails its caller, shows the player anything or forgets the sign-in;
// a refusal or an unreachable service leaves one WARN line.
#pragma once

#include <memory>

#include "launcher/core/app_state.h"

namespace tavro::service {

// Tells the service the Steam account signed in on this machine, when there
// is one and the player is signed in.
void report_steam_account(core::AppState& state);

// While mission prefetching is on and the player is signed in: reads
// today's sessions and hands them to the mission prefetch.
void check_sessions(const std::shared_ptr<core::AppState>& state);

}  // namespace tavro::service
