#pragma once

#include <string>

#include "common/result.h"

namespace tavro::teamspeak {

// Accepts a file as the TeamSpeak 3 client, or tells the player what to
// choose instead. Decides by existence and name only.
Status check_teamspeak_exe(const std::string& path);

}  // namespace tavro::teamspeak
