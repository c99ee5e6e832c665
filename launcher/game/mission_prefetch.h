// Marking which of today's session missions sit in Arma 3's mission cache,
// and the prefetch pass that downloads the missing ones into it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "launcher/core/app_state.h"
#include "launcher/game/mission_cache.h"
#include "launcher/service/community_requests.h"

namespace tavro::game {

// Missions larger than this are never fetched ahead.
inline constexpr std::uint64_t kMaxPrefetchBytes = 512ull * 1024 * 1024;

// The mission cache of the game's prefix, when the game's Local AppData has
// an "Arma 3" folder.
std::optional<std::filesystem::path> arma_missions_cache(const std::optional<std::string>& arma_exe);

// Sets every mission's `cached`: none without a folder or when the mission
// can't be checked (a listed field missing, not installed, an unsafe name),
// else whether the cache holds it.
void mark_cached_missions(const std::optional<std::filesystem::path>& cache_dir,
                          std::vector<service::Session>& sessions, VerifiedMissions& memo = verified_missions());

// The installed, listed, safely named missions of at most 512 MiB, each file
// name (ASCII case aside) once, first listing first.
std::vector<MissionFile> missions_to_prefetch(const std::vector<service::Session>& sessions);

// Downloads one mission beside its place (".tavro-part"), checks its size and
// digest, and only then gives it the mission's name.
Status download_mission(const service::ApiClient& api, const std::filesystem::path& cache_dir,
                        const MissionFile& mission, VerifiedMissions& memo = verified_missions());

struct PrefetchResult {
  std::vector<std::string> fetched;
  std::vector<std::pair<std::string, std::string>> failed;  // file name, error text
};

// Downloads, one after the other, every mission to prefetch that the cache
// lacks; a failure is noted and the pass goes on.
PrefetchResult refresh_mission_cache(const service::ApiClient& api, const std::filesystem::path& cache_dir,
                                     const std::vector<service::Session>& sessions,
                                     VerifiedMissions& memo = verified_missions());

// One prefetch pass while mission prefetching is on, one at a time in the
// process: failures are logged at WARN, fetched files announced with the
// "missions-cached" event.
void emit_missions_cached(const std::shared_ptr<core::AppState>& state, std::vector<service::Session> sessions);

}  // namespace tavro::game
