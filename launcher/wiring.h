// Puts the launcher together: every subsystem registers its command bodies
// and fills the start-up hooks it owns.
#pragma once

#include "launcher/core/dispatcher.h"
#include "launcher/core/setup.h"

namespace tavro {

void wire_launcher(core::StartupHooks& hooks, core::CommandTable& table);

}  // namespace tavro
