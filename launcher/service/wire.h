// Puts the service client into the launcher: its command bodies, the HTTPS
// client, the server-list request, the token store and the periodic checks.
#pragma once

#include "launcher/core/dispatcher.h"
#include "launcher/core/setup.h"

namespace tavro::service {

void wire_service(core::StartupHooks& hooks, core::CommandTable& table);

}  // namespace tavro::service
