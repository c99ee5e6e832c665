// The game's argument list: the player's launch options as flags, the server
// to join, the profile, the "-mod=" list and the player's own extra
// arguments; the BattlEye wrap; and the line shown in the log and reply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "launcher/core/settings.h"
#include "launcher/service/server_records.h"

namespace tavro::game {

// The option flags in their fixed order: the ten switches, then the eight
// valued flags. Values are written as stored.
std::vector<std::string> launch_option_args(const core::LaunchOptions& options);

// The player's extra text split at white space; double quotes group and are
// dropped; no escape character.
std::vector<std::string> split_extra_args(std::string_view text);

// Flags, then -connect=/-port= (join), -name=, -password= (join), -mod= with
// the server's DLC folders and `mod_folders` (already in the form the game
// reads), then the extra arguments minus those setting a reserved prefix.
std::vector<std::string> build_arma_args(const service::Server& server, const std::vector<std::string>& mod_folders,
                                         const std::optional<std::string>& profile, bool join,
                                         const core::LaunchOptions& options);

struct GameProgram {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Without BattlEye the executable itself; with it "arma3battleye.exe" beside
// the executable, which must exist, with "2 1 1 -exe <exe name>" in front.
Result<GameProgram> battleye_launch(const std::filesystem::path& arma_exe, bool battleye,
                                    std::vector<std::string> args);

// The texts with `separator` between them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// The arguments joined by blanks, every "-password=" value masked.
std::string args_for_log(const std::vector<std::string>& args);

// A path as the game under Wine reads it: a full path goes through drive Z:
// with backslashes; anything else is passed as it is.
std::string wine_path(std::string_view path);

}  // namespace tavro::game
