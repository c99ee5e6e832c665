#include "launcher/core/setup.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "launcher/core/log.h"
#include "launcher/core/threads.h"

namespace tavro::core {

namespace fs = std::filesystem;

Result<fs::path> config_folder() {
  if (const char* v = std::getenv("TAVRO_LAUNCHER_CONFIG")) return fs::path(v);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / kAppIdentifier;
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".config" / kAppIdentifier;
  return Error("couldn't find the per-user configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
}

std::optional<game::JoinLink> startup_join_link(const std::vector<std::string>& start_links,
                                                const std::vector<std::string>& argv) {
  for (const auto* list : {&start_links, &argv})
    for (const auto& text : *list)
      if (auto link = game::parse_join_link(text)) return link;
  return std::nullopt;
}

namespace {

// A thread the system can't make leaves the launcher running without that
// work, and the log says which.
void start_thread(const char* name, std::function<void()> body) { start_detached_or_log(name, std::move(body)); }

// A loop that lives as long as the process; the period runs from the end of
// one pass to the start of the next.
void start_loop(const char* name, std::function<void()> pass, std::chrono::seconds period) {
  start_thread(name, [name, pass = std::move(pass), period] {
    for (;;) {
      guard_thread(name, pass);
      std::this_thread::sleep_for(period);
    }
  });
}

}  // namespace

Result<std::shared_ptr<AppState>> setup_app(StartupHooks hooks) {
  TAVRO_TRY(fs::path config, config_folder());
  init_logging(config);

  if (hooks.own_exe_path && hooks.remove_update_leftovers) {
    if (auto exe = hooks.own_exe_path())
      start_thread("update clean-up", [f = hooks.remove_update_leftovers, p = *exe] { f(p); });
  }

  fs::path settings_path = config / "settings.json";
  LoadedSettings settings = load_settings(settings_path);
  // Set aside, or kept from every save, before anything can save over it.
  settings.reset = settings_reset(settings_path, settings);
  if (hooks.prepare_settings) hooks.prepare_settings(settings.settings);

  std::shared_ptr<eden::EdenBridge> bridge;
  if (hooks.open_eden_bridge) {
    if (auto opened = hooks.open_eden_bridge()) bridge = std::move(*opened);
  }

  auto state = std::make_shared<AppState>(hooks.app, settings_path, std::move(settings), bridge,
                                          std::move(hooks.deps));

  // The registration writes the desktop's records and waits for a program
  // (xdg-mime) to set them: it runs beside the start, which goes on at once,
  // so the window's first answer never waits for it.
  if (hooks.register_link_scheme) {
    start_thread("link scheme", [f = std::move(hooks.register_link_scheme)] {
      if (auto st = f(); !st) log_warn_line("couldn't register tavro:// links: " + st.error().to_string());
    });
  }
  if (hooks.install_link_listener) hooks.install_link_listener(state);

  if (auto link = startup_join_link(hooks.start_links, hooks.argv)) state->set_join_link(*link);

  if (bridge && hooks.start_eden_workers) hooks.start_eden_workers(state, bridge);

  using std::chrono::seconds;
  if (hooks.report_steam_account)
    start_loop("steam account", [f = hooks.report_steam_account, state] { f(state); }, seconds(300));
  if (state->deps().check_sessions)
    start_loop("sessions", [state] { state->deps().check_sessions(state); }, seconds(600));
  if (hooks.radio_status_watcher)
    start_thread("radio relay", [f = hooks.radio_status_watcher, state] { f(state); });
  if (hooks.logs_watcher) start_thread("log upload", [f = hooks.logs_watcher, state] { f(state); });
  return state;
}

}  // namespace tavro::core
