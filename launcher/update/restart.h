// The hand-over from an updated launcher to its new build. The old process
// starts the new one and then ends; the new one waits for the old one to be
// gone before it claims the single instance, or it would hand its start to
// the launcher that is quitting and end too, leaving none running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/result.h"

namespace tavro::update {

// Set for the new build only: the process id of the launcher it replaces.
inline constexpr const char* kReplacesVariable = "TAVRO_LAUNCHER_REPLACES";
inline constexpr std::chrono::seconds kReplacedWaitLimit{10};
inline constexpr std::chrono::milliseconds kReplacedPoll{50};

// Starts `exe` without arguments, with this process's environment, working
// folder and standard handles, and with kReplacesVariable naming this process.
Status start_new_launcher(const std::filesystem::path& exe);

// Whether the process still runs (a zombie that was not reaped yet counts as ended).
bool process_running(pid_t pid);

struct ProcessWait {
  std::function<bool(pid_t)> running = process_running;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Waits until `pid` has ended, or `limit` has passed; true when it ended.
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit, const ProcessWait& wait);

// In a launcher started by an update: waits (at most kReplacedWaitLimit) for
// the launcher it replaces to end, and takes kReplacesVariable out of the
// environment so nothing it starts inherits it. Otherwise does nothing.
void wait_for_replaced_launcher();

}  // namespace tavro::update
