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
#include <utility>
#include <vector>

#include "common/result.h"
#include "launcher/core/app_state.h"
#include "launcher/game/mission_budget.h"
#include "launcher/game/mission_cache.h"
#include "launcher/service/community_requests.h"

namespace tavro::game {

// Missions larger than this are never fetched ahead.
inline constexpr std::uint64_t kMaxPrefetchBytes = 512ull * 1024 * 1024;

// What a mission missing from the cache comes to, in its `prefetch` mark.
inline constexpr const char* kPrefetchDownloading = "downloading";  // a pass fetches it now or next
inline constexpr const char* kPrefetchFailed = "failed";            // it waits after a failed download
inline constexpr const char* kPrefetchTooLarge = "too_large";       // above kMaxPrefetchBytes
inline constexpr const char* kPrefetchHeld = "held";                // the community's budget is spent

// The missions whose download ahead failed, and when each may be tried
// again. A mission is paused by what it is for the player, its session and
// its file name (ASCII case aside), not by its exact listing: a listing whose
// digest or size changes on every call still waits out one growing pause, 5
// minutes after the first failure, twice as long after each further one, at
// most an hour. A session that lists new names instead gets kFreshTries
// tries of names it has not failed with; then its other new names wait with
// it, its own pause growing the same way; its failures count whether or not
// another of its names downloaded. A download that succeeds ends the
// mission's pause and count, as does the file found in the cache. At most
// kMaxEntries missions and as many sessions are held: a failure never pushes
// out one whose pause still runs, and while every mission held still waits,
// one not held waits too, so no more than that many are tried again per
// pause. With a record, the pauses outlive the process: every change is
// written to it, and a new start reads it first.
class FailedMissions {
 public:
  using Clock = RunClocks::Steady;
  static constexpr std::chrono::minutes kFirstPause{5};
  static constexpr std::chrono::minutes kLongestPause{60};
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr unsigned kFreshTries = 3;

  explicit FailedMissions(Clock now = [] { return std::chrono::steady_clock::now(); },
                          std::optional<std::filesystem::path> record = std::nullopt,
                          RunClocks::Wall wall = [] { return std::chrono::system_clock::now(); });
  // The text to show while the mission waits; none when it may be fetched.
  std::optional<std::string> paused(const MissionFile& mission) const;
  void failed(const MissionFile& mission, const std::string& error);
  void fetched(const MissionFile& mission);
  void found_in_cache(const MissionFile& mission);

  struct Pause {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point until;
    std::string error;
    unsigned fresh = 0;  // a session's: failures of new names since its last pause
  };

 private:
  using MissionKey = std::pair<std::int64_t, std::string>;  // session, lower-case file name
  static MissionKey key(const MissionFile& m);
  void load();
  void save_locked() const;

  RunClocks clocks_;
  std::optional<std::filesystem::path> record_;
  mutable std::mutex lock_;
  std::map<MissionKey, Pause> missions_;
  std::map<std::int64_t, Pause> sessions_;
};

// The process's record of failed missions for a configuration folder, kept
// in a file there.
FailedMissions& failed_missions(const std::filesystem::path& config_dir);

// The mission cache of the game's prefix, when the game's Local AppData has
// an "Arma 3" folder.
std::optional<std::filesystem::path> arma_missions_cache(const std::optional<std::string>& arma_exe);

// Sets every mission's `cached`: none without a folder or when the mission
// can't be checked (a listed field missing, not installed, an unsafe name),
// else whether the cache holds it. A mission the cache lacks gets its
// `prefetch` mark: too large to fetch ahead, failed (paused, with the
// failure's text in `prefetch_error`), held back by the community's
// `budget` (why, in `prefetch_error`), or downloading when a pass will fetch
// it; none for a later listing of a name already fetched for another.
// Without `failures`, no mission counts as paused.
void mark_cached_missions(const std::optional<std::filesystem::path>& cache_dir,
                          std::vector<service::Session>& sessions, VerifiedMissions& memo = verified_missions(),
                          FailedMissions* failures = nullptr, MissionBudget* budget = nullptr,
                          const std::string& community = {});

// The installed, listed, safely named missions of at most 512 MiB, each file
// name (ASCII case aside) once, first listing first.
std::vector<MissionFile> missions_to_prefetch(const std::vector<service::Session>& sessions);

// How a download ended well: the file it brought took the mission's name,
// or the finished file was in place already (another launcher on the same
// cache fetched it meanwhile).
enum class Placed { fetched, found };

// Downloads one mission into a part file of its own, beside its place
// ("<name>.<process>-<thread>.tavro-part", made anew, never shared with
// another download), checks its size and digest, and only then gives it the
// mission's name. `stop` ends it at once (a failure marked cancelled);
// `received` counts the body bytes that came, whatever the outcome.
Result<Placed> download_mission(const service::ApiClient& api, const std::filesystem::path& cache_dir,
                                const MissionFile& mission, VerifiedMissions& memo = verified_missions(),
                                const service::StopCheck& stop = {}, std::uint64_t* received = nullptr);

struct PrefetchResult {
  std::vector<std::string> fetched;
  std::vector<std::pair<std::string, std::string>> failed;  // file name, error text
  bool cancelled = false;
  // Why the pass stopped before its end, when something of the launcher's
  // own failed.
  std::optional<std::string> stopped;
};

// Downloads, one after the other, every mission to prefetch that the cache
// lacks, whose last failure's pause is over and that the community's budget
// (its address is the client's) lets through; a failure is noted (and
// paused) and the pass goes on. `stop` ends the pass between two pieces of
// a download, and before the next one, asking for nothing more.
PrefetchResult refresh_mission_cache(const service::ApiClient& api, const std::filesystem::path& cache_dir,
                                     const std::vector<service::Session>& sessions, MissionBudget& budget,
                                     VerifiedMissions& memo, FailedMissions& failures,
                                     const service::StopCheck& stop = {});

// One prefetch pass while mission prefetching is on, one at a time in the
// process, within the community's budget; a sign-out cancels it (see
// AppState::stop_prefetch). Failures are logged at WARN. A pass that tried any download ends
// with the "missions-cached" event: the files it fetched (maybe none) and its
// sessions with their new marks, so the page shows a failure as soon as it is
// known without asking for the sessions again (which would start the next
// pass at once).
// Without `failures`, those of the state's configuration folder.
void emit_missions_cached(const std::shared_ptr<core::AppState>& state, std::vector<service::Session> sessions,
                          FailedMissions* failures = nullptr);

}  // namespace tavro::game
