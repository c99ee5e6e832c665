/*
 * Both passes ask for a quiet signed-in client, stop there when none is given, send one request
 * and log a failure unless it was a cancellation; the caller gets no result either way.
 */
#include "launcher/service/periodic_checks.h"

#include "launcher/core/log.h"
#include "launcher/service/account_requests.h"
#include "launcher/service/community_requests.h"

namespace tavro::service {

using core::quiet_signed_in_api;

void report_steam_account(core::AppState& state) {
  const auto& find = state.deps().steam_active_user;
  // An unset hook counts as no Steam account, and without an account no client is asked for.
  std::optional<std::string> steam_id = find ? find() : std::nullopt;
  if (!steam_id) return;
  auto api = quiet_signed_in_api(state);
  if (!api) return;
  // Cut short by a sign-out: nothing to say.
  if (auto sent = put_steam(*api, *steam_id); !sent && !sent.error().is(Marker::cancelled))
    core::log_warn_line("couldn't tell Tavro the Steam account: " + sent.error().to_string());
}

void check_sessions(const std::shared_ptr<core::AppState>& state) {
  if (!state->current_settings().prefetch_missions) return;
  auto api = quiet_signed_in_api(*state);
  if (!api) return;
  auto sessions = get_sessions(*api);
  if (!sessions) {
    if (!sessions.error().is(Marker::cancelled))
      core::log_warn_line("couldn't check today's sessions: " + sessions.error().to_string());
    return;
  }
  // The list is moved out, as the reply isn't used again.
  if (state->deps().emit_missions_cached) state->deps().emit_missions_cached(state, std::move(sessions->sessions));
}

}  // namespace tavro::service
