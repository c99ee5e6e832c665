/*
 * Moves the service's parsed server list into the copy the page gets, blanking passwords on the
 * way.
 */
#include "launcher/service/server_records.h"

namespace tavro::service {

ServersReply servers_reply(ServersResp resp) {
  ServersReply out;
  out.community = std::move(resp.community);
  out.help_url = std::move(resp.help_url);
  out.update_request = std::move(resp.update_request);
  out.servers.reserve(resp.servers.size());
  for (auto& s : resp.servers) {
    ServerView v;
    static_cast<Server&>(v) = std::move(s);
    // Read before the resets below: an absent or empty password counts as not shared.
    v.password_shared = v.password.has_value() && !v.password->empty();
    v.password.reset();
    if (v.teamspeak) v.teamspeak->password.reset();
    out.servers.push_back(std::move(v));
  }
  return out;
}

}  // namespace tavro::service
