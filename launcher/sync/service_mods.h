// The sync's view of the community service, over the service client.
#pragma once

#include <chrono>
#include <memory>

#include "launcher/service/api_client.h"
#include "launcher/sync/mod_service.h"

namespace tavro::sync {

// A mod-file download that receives nothing for `stall_limit` fails its
// attempt (requests for mod files set no time-out of their own).
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

std::unique_ptr<ModService> service_mods(const service::ApiClient& api,
                                         std::chrono::seconds stall_limit = kDownloadStallLimit);

}  // namespace tavro::sync
