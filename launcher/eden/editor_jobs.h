// The community's AI mission tools at work in the player's editor: the
// long poll for editor jobs, the job threads and their answers, and the two
// commands the launcher handles itself: "pull" (the open scenario as a ZIP
// archive) and "install" (a draft scenario).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "launcher/eden/drafts.h"
#include "launcher/eden/eden_bridge.h"
#include "launcher/eden/host.h"
#include "launcher/service/http_client.h"

namespace tavro::eden {

using std::chrono::milliseconds;

inline constexpr const char* kToolsOffText = "the AI mission tools in Eden are turned off in this launcher's settings";

// The waits of the Eden workers. Tests shorten them.
struct EdenTimings {
  milliseconds save_timeout{20'000};     // "save" and "info" of a pull
  milliseconds forward_timeout{45'000};  // a job forwarded to the editor
  milliseconds review_timeout{15'000};   // "review_data" and "notify"
  milliseconds pull_pause{1'500};        // for the editor to write the saved scenario
  milliseconds poll_timeout{40'000};
  milliseconds result_timeout{120'000};
  milliseconds review_post_timeout{60'000};
  milliseconds idle{10'000};     // no signed-in client: check again after this
  milliseconds backoff{15'000};  // a poll that failed, or whose answer was no job
  // A poll that ended without a job sooner than this after it began (a
  // service that doesn't hold its long poll) is followed by the next only
  // this long after it began.
  milliseconds poll_interval{2'000};
  // A poll that brought a job is followed by the next no sooner than this
  // after it began: a service with a job at every poll, answered at once,
  // gets a few polls a second, not hundreds.
  milliseconds job_poll_interval{250};
};

// Editor jobs run on at most this many threads, and at most this many more
// wait for one; while that many are in hand, the loop asks the service for
// no more, so the rest wait there.
inline constexpr std::size_t kJobThreads = 4;
inline constexpr std::size_t kJobsWaiting = 4;

// The pause between polls; false ends the loop (only tests ever say so).
using Pause = std::function<bool(milliseconds)>;
Pause sleeping_pause();
// The clock that times a poll.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// One job's answer: the editor's own for a forwarded command, else an answer
// record {"data","ok"} or {"error","ok"}.
Json handle_eden_command(EdenHost& host, EdenBridge& bridge, std::string_view cmd, const Json& args,
                         const EdenTimings& timings = {});

// The scenario's folder: the editor's own when it holds "mission.sqm", else
// the missions folder's scenario of that name whose "mission.sqm" is newest
// (the later one on a tie).
std::optional<std::filesystem::path> find_scenario_folder(const std::vector<std::filesystem::path>& missions_dirs,
                                                          std::string_view editor_path,
                                                          const std::string& scenario);

// The last-write time of the folder's "mission.sqm", when it can be read.
std::pair<std::filesystem::path, std::optional<std::filesystem::file_time_type>> mission_sqm_mtime(
    std::filesystem::path folder);

// The editor's path to the scenario, which is the game's (Windows) path
// under Proton, as a path of this system: through the drive links of the
// game's Wine prefix (found above the missions folders), or drive Z: as the
// file system's root. Empty when it cannot be mapped.
std::filesystem::path local_game_path(std::string_view game_path,
                                      const std::vector<std::filesystem::path>& missions_dirs);

// The scenario folder as a ZIP archive whose entries begin with the scenario
// name. Links are archived only when they point at a file inside the folder
// (with that file's size counted); other links and special files are left out.
Result<std::string> zip_scenario(const std::filesystem::path& folder, const std::string& scenario,
                                 std::uint64_t limit = kScenarioLimit);

// POST of a JSON body (members in ascending order) to a service endpoint.
Result<service::OpenReply> post_json(const service::ApiClient& api, std::string path, const Json& body,
                                     milliseconds timeout);

// The poll loop: never returns unless `pause` says so. Only an object with
// a text "cmd" is a job (answered with the empty id when its "id" is no
// text); any other answer backs off. Its jobs
// run on threads of its own (kJobThreads); when it returns, jobs still
// waiting are dropped and running ones finish first. The clock is read as
// each poll is sent and as its answer arrives.
void eden_poll_loop(std::shared_ptr<EdenHost> host, std::shared_ptr<EdenBridge> bridge, EdenTimings timings,
                    Pause pause, const SteadyNow& now = std::chrono::steady_clock::now);

// One job: its answer, posted back to the service.
void eden_result_poster(const service::ApiClient& api, const Json& job, EdenHost& host, EdenBridge& bridge,
                        const EdenTimings& timings);

}  // namespace tavro::eden
