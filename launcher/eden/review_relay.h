// Guided mission reviews: the push messages of the other editor tool's
// extension ("review_checks", "review_report") are handled on a few threads
// that ask the service and answer the editor. Also starts the Eden workers:
// those threads and the poll loop for editor jobs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"
#include "launcher/eden/editor_jobs.h"
#include "launcher/eden/eden_bridge.h"
#include "launcher/eden/host.h"

namespace tavro::eden {

inline constexpr const char* kNoReviewClientText =
    "the launcher's AI mission tools in Eden are turned off, or it isn't signed in";

// Push messages are handled on at most this many threads, and at most this
// many more wait for one.
inline constexpr std::size_t kReviewThreads = 4;
inline constexpr std::size_t kReviewsWaiting = 16;

// Installs the review queue in the bridge and starts its first thread (more
// come as pushes wait, up to kReviewThreads) and the poll loop, each on a
// thread that lasts as long as the process (or until `pause` ends the poll
// loop, in tests).
void start_eden_workers(std::shared_ptr<EdenHost> host, std::shared_ptr<EdenBridge> bridge,
                        EdenTimings timings = {}, Pause pause = sleeping_pause());

// Handles one push message to its end: service request, then editor answer.
void handle_review_command(EdenHost& host, EdenBridge& bridge, const Json& message, const EdenTimings& timings = {});

// {"folder", "history_id", "mission_id"} for the service.
Json review_mission_ids(const std::string& folder, const Json& review);

// One service request of the relay: the answer (null when its body is empty
// or not JSON), or the failure text for the editor.
Result<Json> post_review(EdenHost& host, const std::string& path, const Json& body, const EdenTimings& timings = {});

}  // namespace tavro::eden
