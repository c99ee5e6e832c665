// Paths the service names, joined only where they cannot leave their base,
// and the places a mod may lie in the player's own folders. The mod sync
// owns these rules; the game launch uses the same ones.
#pragma once

#include "launcher/sync/linked.h"
#include "launcher/sync/manifest.h"

namespace tavro::game {

using sync::find_in_linked_dirs;
using sync::safe_join;
using sync::safe_join_mod_folder;

}  // namespace tavro::game
