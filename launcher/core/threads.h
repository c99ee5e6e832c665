// Threads the launcher starts and nobody waits for.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace tavro::core {

// Starts `body` on a thread of its own that nobody waits for, run as
// guard_thread runs it (an exception that escapes is a logged crash). When
// the system can't make a thread (its limit on threads or processes reached)
// `body` never runs and the failure is the system's reason, for the caller to
// answer or log: nothing is thrown, so no caller can end the launcher by
// forgetting to catch it.
[[nodiscard]] Status start_detached(std::string name, std::function<void()> body);

// start_detached for work nobody answers for (a loop of the launcher's own):
// a thread the system can't make is logged at ERROR, "couldn't start the
// thread '<name>': <why>", and the launcher goes on without that work.
// Whether it started.
bool start_detached_or_log(std::string name, std::function<void()> body);

}  // namespace tavro::core
