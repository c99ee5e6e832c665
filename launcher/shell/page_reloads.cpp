/*
 * Limits reloads with a sliding window: `recent_` holds just the granted times, oldest first.
 */
#include "launcher/shell/page_reloads.h"

namespace tavro::shell {

bool ReloadBudget::take(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (recent_.size() >= static_cast<std::size_t>(kMaxReloads)) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace tavro::shell
