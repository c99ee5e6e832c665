// The setup step that runs once on the main thread when the shell's event
// loop is ready: configuration folder, log, settings, the shared state, the
// start-up join link and the background threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "launcher/core/app_state.h"

namespace tavro::core {

// The application identifier; the per-user configuration folder is named by it.
inline constexpr const char* kAppIdentifier = "gg.tavro.launcher";

// What the shell and the other parts of the launcher bring to the setup step.
// Every hook is optional: a part that isn't there is skipped.
struct StartupHooks {
  std::shared_ptr<AppHandle> app;
  AppDeps deps;
  std::vector<std::string> argv;         // the process's arguments, executable first
  std::vector<std::string> start_links;  // links the deep-link facility saw at start
  std::function<Result<std::filesystem::path>()> own_exe_path;
  std::function<void(std::filesystem::path)> remove_update_leftovers;
  // Changes the settings as loaded, before anything else sees them.
  std::function<void(Settings&)> prepare_settings;
  std::function<Result<std::shared_ptr<eden::EdenBridge>>()> open_eden_bridge;
  std::function<Status()> register_link_scheme;
  std::function<void(const std::shared_ptr<AppState>&)> install_link_listener;
  std::function<void(const std::shared_ptr<AppState>&, const std::shared_ptr<eden::EdenBridge>&)>
      start_eden_workers;
  std::function<void(const std::shared_ptr<AppState>&)> report_steam_account;
  std::function<void(const std::shared_ptr<AppState>&)> radio_status_watcher;
  std::function<void(const std::shared_ptr<AppState>&)> logs_watcher;
};

// TAVRO_LAUNCHER_CONFIG as it stands, else $XDG_CONFIG_HOME (or ~/.config)
// joined with the application identifier.
Result<std::filesystem::path> config_folder();

Result<std::shared_ptr<AppState>> setup_app(StartupHooks hooks);

// The first text among the start-up links, then the arguments, that is a
// join link.
std::optional<game::JoinLink> startup_join_link(const std::vector<std::string>& start_links,
                                                const std::vector<std::string>& argv);

}  // namespace tavro::core
