// Puts the self-update into the launcher: its two commands, and the clean-up
// of an earlier update's side files at start.
#pragma once

#include "launcher/core/dispatcher.h"
#include "launcher/core/setup.h"

namespace tavro::update {

void wire_update(core::StartupHooks& hooks, core::CommandTable& table);

}  // namespace tavro::update
