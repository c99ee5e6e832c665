// How the Eden bridge's workers see the launcher: the signed-in service
// client, the AI mission tools switch, the Arma 3 missions folders, the
// backups folder and the review store. Every call reads the launcher's state
// afresh, so a change of settings, sign-in or profile counts at the next call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "launcher/core/app_state.h"
#include "launcher/game/profiles.h"
#include "launcher/service/api_client.h"

namespace tavro::eden {

class EdenHost {
 public:
  virtual ~EdenHost() = default;
  // A client of the signed-in player, only while the AI mission tools or
  // guided reviews are on; none otherwise, and nothing is logged.
  virtual std::optional<service::ApiClient> client() = 0;
  virtual bool tools_enabled() = 0;
  // The "mpmissions" and "missions" folders of every profile, the selected
  // profile's first.
  virtual std::vector<std::filesystem::path> missions_dirs() = 0;
  virtual std::filesystem::path backups_dir() = 0;
  virtual std::filesystem::path reviews_path() = 0;
};

// The launcher's host over its shared state.
std::shared_ptr<EdenHost> app_eden_host(std::shared_ptr<core::AppState> state);

// The missions folders for these settings and profiles: the profile the
// settings name (letter case ignored) or else the default one first.
std::vector<std::filesystem::path> missions_dirs_for(const core::Settings& settings,
                                                     std::vector<game::ArmaProfile> profiles);

// "eden-backups" beside settings.json, and "eden-reviews.json" beside that.
std::filesystem::path backups_dir_for(const std::filesystem::path& settings_path);
std::filesystem::path reviews_path_for(const std::filesystem::path& backups_dir);

}  // namespace tavro::eden
