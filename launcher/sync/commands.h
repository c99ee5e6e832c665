// The mod sync's share of the launcher: the sync thread and the commands
// speed_test and server_status.
#pragma once

#include "launcher/core/dispatcher.h"
#include "launcher/core/setup.h"

namespace tavro::sync {

void wire_sync(core::StartupHooks& hooks, core::CommandTable& table);

}  // namespace tavro::sync
