// The commands the launcher answers without the community service.
#pragma once

#include "launcher/core/dispatcher.h"

namespace tavro::core {

void register_local_commands(CommandTable& table);

}  // namespace tavro::core
