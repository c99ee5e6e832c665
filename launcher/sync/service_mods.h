// The sync's view of the community service, over the service client.
#pragma once

#include <memory>

#include "launcher/service/api_client.h"
#include "launcher/sync/mod_service.h"

namespace tavro::sync {

// Manifests and mod files with the requests of the service client; a file
// transfer that receives nothing for 60 s fails its attempt. `stop` (the
// sync's cancel) cuts a manifest request short, in flight.
std::unique_ptr<ModService> service_mods(const service::ApiClient& api, StopCheck stop = {});

}  // namespace tavro::sync
