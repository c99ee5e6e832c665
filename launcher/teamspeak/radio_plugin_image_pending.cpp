// No plugin image yet: ACRE2 servers get only ACRE2's own plugin.
#include "launcher/teamspeak/commands.h"

namespace tavro::teamspeak {
std::span<const unsigned char> radio_plugin_image() { return {}; }
}  // namespace tavro::teamspeak
