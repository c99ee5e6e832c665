/*
 * Turns a join link into a server id and, where known, a session title. The checks run cheapest
 * first, and a failed one ends the call: community, sign-in, server list, match. Sessions are only
 * fetched for a link that names one, and a failed fetch leaves the list empty.
 */
#include "launcher/game/join_target.h"

#include <chrono>

#include "launcher/service/community_requests.h"

namespace tavro::game {

core::UiResult<JoinTarget> resolve_join_link(core::AppState& state, const JoinLink& link) {
  TAVRO_TRY(std::string community, core::require_community(state));
  // Comes before sign-in and the requests, so a link for another community costs no service call.
  if (!link_matches_community(link, community))
    return core::ui_error_with_kind("error", "That link is for " + link.community.value_or("") +
                                                 ", but this launcher is set up for " + community +
                                                 ". Change community in Settings to use it.");
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  auto servers = core::fetch_servers(state, api, std::chrono::seconds(10));
  if (!servers) return core::service_failure(state, std::move(servers).error());

  std::vector<service::Session> sessions;
  if (link.session) {
    // Without the sessions the link's server text still finds the server.
    if (auto listed = service::get_sessions(api)) sessions = std::move(listed->sessions);
  }
  auto server_id = match_join_link(link, sessions, servers->servers);
  if (!server_id)
    return core::ui_error_with_kind(
        "error", "The server that link joins isn't published to the launcher. Ask an admin to check it on Tavro.");
  JoinTarget target{*server_id, std::nullopt};
  // An empty session list finds nothing here, so the title stays null.
  if (const service::Session* session = find_link_session(link, sessions)) target.session_title = session->title;
  return target;
}

}  // namespace tavro::game
