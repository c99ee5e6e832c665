// Marking which of today's session missions sit in Arma 3's mission cache,
// and the prefetch pass that downloads the missing ones into it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.h"
#include "launcher/core/app_state.h"
#include "launcher/game/mission_cache.h"
#include "launcher/service/community_requests.h"

namespace tavro::game {

// Missions larger than this are never fetched ahead.
inline constexpr std::uint64_t kMaxPrefetchBytes = 512ull * 1024 * 1024;

// What a mission missing from the cache comes to, in its `prefetch` mark.
inline constexpr const char* kPrefetchDownloading = "downloading";  // a pass fetches it now or next
inline constexpr const char* kPrefetchFailed = "failed";            // its last download failed
inline constexpr const char* kPrefetchTooLarge = "too_large";       // above kMaxPrefetchBytes

// The missions whose last download ahead failed. A listing (file name, size,
// digest) that failed is not tried again until its pause has passed: 5
// minutes after the first failure, twice as long after each further one, at
// most an hour. Without it every `sessions` call (every 30 s while the
// servers screen is open) downloaded a file that never matches its listing
// again, whole. A changed listing is another one, tried at once; a download
// that succeeds, or the file found in the cache, ends the pause and its count.
// Kept for the life of the process, at most 256 listings.
class FailedMissions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kFirstPause{5};
  static constexpr std::chrono::minutes kLongestPause{60};
  static constexpr std::size_t kMaxEntries = 256;

  explicit FailedMissions(Clock now = [] { return std::chrono::steady_clock::now(); });
  // The last failure's text while the listing's pause runs; none when it may
  // be fetched.
  std::optional<std::string> paused(const MissionFile& mission) const;
  void failed(const MissionFile& mission, std::string error);
  // Fetched, or found in the cache.
  void forget(const MissionFile& mission);

 private:
  using Listing = std::tuple<std::string, std::uint64_t, std::string>;
  struct Entry {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point until;
    std::string error;
  };
  static Listing listing(const MissionFile& m) { return {m.filename, m.size, m.sha256}; }

  Clock now_;
  mutable std::mutex lock_;
  std::map<Listing, Entry> entries_;
};

// The process's record.
FailedMissions& failed_missions();

// The mission cache of the game's prefix, when the game's Local AppData has
// an "Arma 3" folder.
std::optional<std::filesystem::path> arma_missions_cache(const std::optional<std::string>& arma_exe);

// Sets every mission's `cached`: none without a folder or when the mission
// can't be checked (a listed field missing, not installed, an unsafe name),
// else whether the cache holds it. A mission the cache lacks gets its
// `prefetch` mark: too large to fetch ahead, failed (paused, with the
// failure's text in `prefetch_error`), or downloading when a pass will fetch
// it; none for a later listing of a name already fetched for another.
void mark_cached_missions(const std::optional<std::filesystem::path>& cache_dir,
                          std::vector<service::Session>& sessions, VerifiedMissions& memo = verified_missions(),
                          FailedMissions& failures = failed_missions());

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
// lacks and whose last failure's pause is over; a failure is noted (and
// paused) and the pass goes on.
PrefetchResult refresh_mission_cache(const service::ApiClient& api, const std::filesystem::path& cache_dir,
                                     const std::vector<service::Session>& sessions,
                                     VerifiedMissions& memo = verified_missions(),
                                     FailedMissions& failures = failed_missions());

// One prefetch pass while mission prefetching is on, one at a time in the
// process: failures are logged at WARN. A pass that tried any download ends
// with the "missions-cached" event (the files it fetched, maybe none), so
// the page asks for the marks again and shows a failure as soon as it is
// known.
void emit_missions_cached(const std::shared_ptr<core::AppState>& state, std::vector<service::Session> sessions,
                          FailedMissions& failures = failed_missions());

}  // namespace tavro::game
