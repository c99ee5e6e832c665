// Path rules the settings commands share with the game launch.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "launcher/core/settings.h"

namespace tavro::game {

// The Proton folder to store for a path the player picked (the folder, or
// its "proton" script), or the error naming the path.
Result<std::filesystem::path> check_proton_dir(const std::string& path);

// Cleans launch options as the player saves them.
core::LaunchOptions normalize_launch_options(core::LaunchOptions options);

}  // namespace tavro::game
