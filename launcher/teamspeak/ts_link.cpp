#include "launcher/teamspeak/ts_link.h"

#include "common/text/text.h"

namespace tavro::teamspeak {

namespace {

// Letters, digits and "-._~@" stay; every other byte becomes %XX.
std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string ts3server_link(const TsTarget& target, const std::string& nickname) {
  std::string link = "ts3server://" + target.host + "?port=" + std::to_string(target.port);
  std::string_view nick = text::trim(nickname);
  if (!nick.empty()) link += "&nickname=" + percent_encode(nick);
  if (target.password && !target.password->empty()) link += "&password=" + percent_encode(*target.password);
  return link;
}

}  // namespace tavro::teamspeak
