// Puts the Eden bridge into the launcher's start-up.
#pragma once

#include "launcher/core/dispatcher.h"
#include "launcher/core/setup.h"

namespace tavro::eden {

void wire_eden(core::StartupHooks& hooks, core::CommandTable& table);

}  // namespace tavro::eden
