// The plugin as TeamSpeak drives it: what init starts, how shutdown stops
// it, the menu and its dispatch, and the capture hook. One Plugin lives
// for the life of the loaded library (exports.cpp); tests make their own
// with test doubles for the platform.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "radio_plugin/src/capture.h"
#include "radio_plugin/src/control.h"
#include "radio_plugin/src/direct.h"
#include "radio_plugin/src/ts3_interface.h"

namespace tavro::radio {

// How the plugin reaches its surroundings.
struct PluginDeps {
  WallClock now_ms;
  SteadyClock steady_now;
  std::function<std::optional<std::filesystem::path>()> plugin_dir;
  std::function<void()> pin_module;
  std::function<Result<std::unique_ptr<ServiceTransport>>()> open_session;
  std::function<std::unique_ptr<TokenStore>(const std::string& service_address)> token_store;
  std::function<tavro::Status(const std::string& url)> open_in_browser;
  std::function<void(const std::string& text)> show_notice;
  // Runs a menu action on a thread of its own, which nobody waits for.
  std::function<void(std::function<void()>)> run_detached;
  // Waits between two passes of the direct-mode worker.
  std::function<void(StopFlag&)> direct_pause;
  ControlOptions control;
  std::uint16_t tcp_port = protocol::kTcpPort;
};

// The real surroundings of the loaded library.
PluginDeps platform_deps();

// The notices' texts.
inline constexpr std::string_view kNoServerNotice =
    "This copy of the plugin doesn't know which server to send your radio calls to.\n\nIf you use the Tavro "
    "launcher, it does this for you. Otherwise, download the plugin again from Ostrel's website (Play without the "
    "launcher) and install it.";
inline constexpr std::string_view kSignedInNotice =
    "Signed in. Your radio calls are sent while you're on a Ostrel game server and your radio transcripts setting "
    "on the website is on.";
inline constexpr std::string_view kSignedOutNotice = "Signed out. Nothing is kept or sent until you sign in again.";
inline constexpr std::string_view kNothingToReportNotice =
    "Nothing to report: the plugin has stopped, so no radio calls are sent.";
inline constexpr std::string_view kSignInOpenNotice =
    "A sign-in is already open in your browser. Finish it there, or wait 10 minutes and try again.";

// The server file beside the plugin library.
std::filesystem::path server_file(const std::filesystem::path& plugin_folder);

class Plugin {
 public:
  explicit Plugin(PluginDeps deps);
  ~Plugin();  // stops what still runs, like shutdown
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // ts3plugin_init: always 0. A second init without a shutdown stops what
  // the first one started.
  int init();
  // ts3plugin_shutdown: returns once every thread it started has ended.
  void shutdown();

  // ts3plugin_initMenus.
  static void init_menus(ts3::PluginMenuItem*** menu_items, char** menu_icon);
  // ts3plugin_onMenuItemEvent: the chosen action on a thread of its own.
  void on_menu_item(int menu_item_id);
  // ts3plugin_onEditCapturedVoiceDataEvent, on the audio thread.
  void on_captured_voice(const std::int16_t* samples, int sample_count, int channels, const int* edited);

  CaptureRing& capture();
  ControlServers& servers() { return servers_; }
  // Direct mode's state while its worker runs.
  std::shared_ptr<DirectState> direct_state();

 private:
  struct Shared;
  struct Worker;
  struct ActionContext;

  void stop_direct_worker();
  void start_direct_mode(const std::optional<std::filesystem::path>& folder);
  static void start_detached(const std::shared_ptr<Shared>& shared, std::function<void()> action);
  static void sign_in_action(const std::shared_ptr<Shared>& shared, const ActionContext& context);
  static void status_action(const std::shared_ptr<Shared>& shared, const ActionContext& context);
  static void sign_out_action(const std::shared_ptr<Shared>& shared, const ActionContext& context);

  std::shared_ptr<Shared> shared_;
  ControlServers servers_;
};

}  // namespace tavro::radio
