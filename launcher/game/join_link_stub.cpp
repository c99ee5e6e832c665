// Replaced by the real parser once the URL parser lands.
#include "launcher/game/join_link.h"

namespace tavro::game {
std::optional<JoinLink> parse_join_link(std::string_view) { return std::nullopt; }
}  // namespace tavro::game
