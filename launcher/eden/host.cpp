/*
 * Answers the Eden workers' questions from the launcher's shared state, of which the host keeps
 * only a pointer and no copied settings. Missions folders come from the game's profiles, put in
 * order by the current settings, while the backups folder and the review store are paths worked
 * out from where the settings file lies. Those two paths are only computed here, not created.
 */
#include "launcher/eden/host.h"

#include <algorithm>

#include "common/text/text.h"

namespace tavro::eden {

namespace fs = std::filesystem;

namespace {

class AppEdenHost final : public EdenHost {
 public:
  explicit AppEdenHost(std::shared_ptr<core::AppState> state) : state_(std::move(state)) {}

  std::optional<service::ApiClient> client() override {
    auto settings = state_->current_settings();
    if (!settings.eden_bridge && !settings.eden_reviews) return std::nullopt;
    return core::quiet_signed_in_api(*state_);
  }
  bool tools_enabled() override { return state_->current_settings().eden_bridge; }
  std::vector<fs::path> missions_dirs() override {
    // One copy of the settings serves both calls, so the profiles and the choice among them can't
    // come from different moments.
    auto settings = state_->current_settings();
    return missions_dirs_for(settings, game::arma_profiles(settings.arma_exe));
  }
  fs::path backups_dir() override { return backups_dir_for(state_->settings_path()); }
  fs::path reviews_path() override { return reviews_path_for(backups_dir()); }

 private:
  std::shared_ptr<core::AppState> state_;
};

}  // namespace

std::shared_ptr<EdenHost> app_eden_host(std::shared_ptr<core::AppState> state) {
  return std::make_shared<AppEdenHost>(std::move(state));
}

std::vector<fs::path> missions_dirs_for(const core::Settings& settings, std::vector<game::ArmaProfile> profiles) {
  auto selected = profiles.end();
  if (settings.arma_profile) {
    const std::string wanted = text::ascii_lower(*settings.arma_profile);
    selected = std::find_if(profiles.begin(), profiles.end(), [&](const game::ArmaProfile& p) {
      return text::ascii_lower(p.name) == wanted;
    });
  }
  if (selected == profiles.end())
    selected = std::find_if(profiles.begin(), profiles.end(), [](const game::ArmaProfile& p) { return p.is_default; });
  // Moves the selected profile to the front and keeps the others in order: A, B, C with C selected
  // becomes C, A, B. With neither a match nor a default, the order stays as it came.
  if (selected != profiles.end()) std::rotate(profiles.begin(), selected, selected + 1);

  std::vector<fs::path> out;
  for (const auto& p : profiles) {
    out.push_back(fs::path(p.path) / "mpmissions");
    out.push_back(fs::path(p.path) / "missions");
  }
  return out;
}

fs::path backups_dir_for(const fs::path& settings_path) {
  fs::path parent = settings_path.parent_path();
  return parent.empty() ? fs::path("eden-backups") : parent / "eden-backups";
}

fs::path reviews_path_for(const fs::path& backups_dir) {
  fs::path parent = backups_dir.parent_path();
  // A bare "eden-backups" has no parent, so the store then goes inside that folder.
  return (parent.empty() ? backups_dir : parent) / "eden-reviews.json";
}

}  // namespace tavro::eden
