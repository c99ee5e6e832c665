/*
 * Builds the link as a query string in which the nickname and password are percent-encoded and the
 * host goes in as given.
 */
#include "launcher/teamspeak/ts_link.h"

#include "common/text/text.h"
#include "launcher/service/rest.h"

namespace tavro::teamspeak {

std::string ts3server_link(const TsTarget& target, const std::string& nickname) {
  std::string link = "ts3server://" + target.host + "?port=" + std::to_string(target.port);
  // A nickname of spaces alone is left out.
  std::string_view nick = text::trim(nickname);
  if (!nick.empty()) link += "&nickname=" + service::percent_encode(nick);
  if (target.password && !target.password->empty()) link += "&password=" + service::percent_encode(*target.password);
  return link;
}

}  // namespace tavro::teamspeak
