// The launcher's one shared state record. Every field that changes has a lock
// of its own; code takes one of these locks at a time and keeps it short
// (the settings lock is held across the settings save, the token lock across
// a credential-store read). No lock a sign-out takes is held across a
// request to the community.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "launcher/core/app_handle.h"
#include "launcher/core/errors.h"
#include "launcher/core/settings.h"
#include "launcher/eden/eden_bridge.h"
#include "launcher/game/join_link.h"
#include "launcher/service/api_client.h"
#include "launcher/service/server_records.h"
#include "launcher/service/token_store.h"
#include "launcher/teamspeak/radio_plugin_status.h"
#include "launcher/teamspeak/relay_status.h"

namespace tavro::service {
struct Session;
}

namespace tavro::core {

// The control of one running mod sync, shared with the sync's threads.
struct SyncControl {
  std::atomic<bool> cancel{false};
  std::atomic<bool> paused{false};
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a stop found: nothing running, the work ended within the wait, or
// still running when the wait was over.
enum class Stopped { none, ended, still_running };

class AppState;
struct SyncJob;
struct SyncContext;

// What the core calls of other parts of the launcher. Production wiring fills
// these with the real service client and platform; tests inject their own.
struct AppDeps {
  std::function<Result<std::shared_ptr<service::HttpClient>>()> http_client;
  std::function<Result<service::ServersResp>(const service::ApiClient&)> get_servers;
  std::shared_ptr<service::TokenStore> tokens;
  // The shell's open facility for links and folders.
  std::function<Status(const std::string&)> open;
  // Steam Workshop folders of Arma 3, in the order Steam's libraries give them.
  std::function<std::vector<std::filesystem::path>()> steam_workshop_dirs;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // The mod sync's thread body; it empties the sync slot when it ends.
  std::function<void(SyncJob)> sync_thread_main;
  // Tests only: called before the sync's thread is made, what it throws
  // standing for a thread the system could not make.
  std::function<void()> making_sync_thread;
  // One sessions check with mission prefetch.
  std::function<void(const std::shared_ptr<AppState>&)> check_sessions;

  // The hooks below belong to other parts of the launcher; while one is
  // empty, its part is not built and its answer is "nothing there".
  // The log upload: the staff's current request for logs (from the server list).
  std::function<void(const std::string&)> note_logs_request;
  // The Steam account signed in on this machine, as a decimal Steam id.
  std::function<std::optional<std::string>()> steam_active_user;
  // Game launch: Arma 3's mission cache folder ("MPMissionsCache") for the
  // game the settings name, the marks of which session missions sit there
  // (and what the community's budget for fetching ahead holds back), and one
  // prefetch pass.
  std::function<std::optional<std::filesystem::path>(const Settings&)> missions_cache_dir;
  std::function<void(AppState&, const std::optional<std::filesystem::path>&, std::vector<service::Session>&)>
      mark_cached_missions;
  std::function<void(const std::shared_ptr<AppState>&, std::vector<service::Session>)> emit_missions_cached;
  // Game launch: the folder of a mod on this machine (mods folder, other
  // folders, mod id, folder name), or none.
  std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>&,
                                                     const std::vector<std::filesystem::path>&, std::int64_t,
                                                     const std::string&)>
      resolve_mod_dir;
  // Mod sync: a downloadable mod's status ("ok", "update" or "missing").
  std::function<Result<std::string>(const service::ApiClient&, const SyncContext&, const service::ServerMod&)>
      mod_status;
  // TeamSpeak: a TeamSpeak 3 client in the standard places (those of the
  // settings' Arma 3 prefix), and the installation of the radio plugins for
  // a server.
  std::function<std::optional<std::filesystem::path>(const Settings&)> find_teamspeak;
  std::function<teamspeak::RadioPluginStatus(const Settings&, const service::Server&)> install_ts_plugin;
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  AppState(std::shared_ptr<AppHandle> app, std::filesystem::path settings_path, LoadedSettings settings,
           std::shared_ptr<eden::EdenBridge> eden, AppDeps deps);

  AppHandle& app() const { return *app_; }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  std::filesystem::path config_dir() const { return settings_path_.parent_path(); }
  const AppDeps& deps() const { return deps_; }
  const std::shared_ptr<eden::EdenBridge>& eden() const { return eden_; }
  // What this start says about a settings file it couldn't read; set once.
  const std::optional<SettingsReset>& settings_reset() const { return settings_reset_; }

  // -- settings (settings lock) --
  Settings current_settings() const;
  // Changes the settings and saves the whole file, both under the settings
  // lock. A failed save keeps the change in memory; its error comes back.
  // A run whose start couldn't read the file keeps every change in memory.
  Status change_settings(const std::function<void(Settings&)>& change);
  // As change_settings, and gives a copy of the saved record; a failed save
  // answers through ui_error.
  UiResult<Settings> update_settings(const std::function<void(Settings&)>& change);

  // -- sign-in token (token lock) --
  // The player's token for the address and the flag that its sign-in is
  // forgotten, which every client made with it carries.
  struct SignInToken {
    std::string token;
    std::shared_ptr<const std::atomic<bool>> ended;
  };
  std::optional<SignInToken> sign_in_token(const std::string& base_url);
  std::optional<std::string> cached_token(const std::string& base_url);
  void remember_token(const std::string& base_url, const std::string& token);
  // Empties the cache and ends the sign-in it held: every request made with
  // its token ends at once.
  void clear_token_cache();

  // -- server list (server-list lock) --
  // The list at most `max_age` old for the client's address, else asked for.
  // The request is made outside the server-list lock, one at a time: a
  // caller that comes while one is under way waits for it and then finds
  // its list. A list asked for with a sign-in forgotten meanwhile is not
  // kept, and its caller gets a failure marked cancelled.
  Result<service::ServersResp> fetch_servers(const service::ApiClient& api,
                                             std::chrono::steady_clock::duration max_age);
  void clear_servers_cache();

  // -- shared HTTP client (set once) --
  UiResult<std::shared_ptr<service::HttpClient>> shared_client();
  // The same without a log line when the client cannot be made.
  Result<std::shared_ptr<service::HttpClient>> shared_http();

  // -- running browser sign-in: its cancel flag --
  // Puts `flag` in the slot and gives back the flag it replaced.
  CancelFlag replace_sign_in(CancelFlag flag);
  // Empties the slot when it still holds `flag`.
  void clear_sign_in(const CancelFlag& flag);
  void cancel_sign_in();

  // -- running mod sync (sync lock) --
  // Fills the slot unless a sync runs; false when one does.
  bool try_start_sync(std::shared_ptr<SyncControl> control);
  void clear_sync();
  // Empties the slot only while it still holds `control`.
  void clear_sync(const std::shared_ptr<SyncControl>& control);
  bool syncing() const;
  void pause_sync(bool paused);
  void cancel_sync();
  // Cancels the running sync, as Cancel does, and waits until `deadline` for
  // its thread to empty the slot.
  Stopped stop_sync(std::chrono::steady_clock::time_point deadline);

  // -- running speed test --
  bool try_start_speed_test(CancelFlag flag);
  void clear_speed_test();
  bool speed_test_running() const;
  void cancel_speed_test();

  // -- pending join link (join-link lock) --
  void set_join_link(game::JoinLink link);
  std::optional<game::JoinLink> take_join_link();

  // -- radio relay status (radio lock) --
  teamspeak::RelayStatus radio_status() const;
  void set_radio_status(teamspeak::RelayStatus status);
  // Replaces the status; true when it differed from the one held.
  bool replace_radio_status(const teamspeak::RelayStatus& status);
  void change_radio_status(const std::function<void(teamspeak::RelayStatus&)>& change);

  // -- the radio relay's pause between passes (relay-wake lock) --
  // Ends the pause now, or the next one when the relay is in a pass.
  void wake_radio_relay();
  // Waits `period`, or less when woken; the wake-up is used up.
  void pause_radio_relay(std::chrono::steady_clock::duration period);

  // -- running mission prefetch pass (prefetch lock) --
  // One pass at a time: fills the slot with the pass's cancel flag unless a
  // pass holds it; false when one does.
  bool try_start_prefetch(CancelFlag cancel);
  // Empties the slot while it still holds `cancel`: the pass is over.
  void end_prefetch(const CancelFlag& cancel);
  bool prefetching() const;
  void cancel_prefetch();
  // Cancels the running pass and waits until `deadline` for it to end.
  Stopped stop_prefetch(std::chrono::steady_clock::time_point deadline);

  // Whether an editor is connected; the sync lock is held around the bridge's
  // own lock, the one nesting the launcher allows.
  struct SyncAndEden {
    bool syncing;
    bool eden_connected;
  };
  SyncAndEden sync_and_eden() const;

 private:
  Status save_locked();

  std::shared_ptr<AppHandle> app_;
  std::filesystem::path settings_path_;
  std::shared_ptr<eden::EdenBridge> eden_;
  AppDeps deps_;

  std::optional<SettingsReset> settings_reset_;

  mutable std::mutex settings_lock_;
  Settings settings_;

  std::mutex token_lock_;
  struct TokenCache {
    std::string base_url;
    std::string token;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  std::optional<TokenCache> token_;

  // Held across a server-list request (never by a sign-out): one request
  // at a time.
  std::mutex servers_request_lock_;
  std::mutex servers_lock_;
  struct ServersCache {
    std::string base_url;
    std::chrono::steady_clock::time_point fetched_at;
    service::ServersResp reply;
  };
  std::optional<ServersCache> servers_;

  std::mutex http_lock_;
  std::shared_ptr<service::HttpClient> http_;

  std::mutex sign_in_lock_;
  CancelFlag sign_in_;

  mutable std::mutex sync_lock_;
  std::condition_variable sync_ended_;
  std::shared_ptr<SyncControl> sync_;

  mutable std::mutex speed_test_lock_;
  CancelFlag speed_test_;

  mutable std::mutex prefetch_lock_;
  std::condition_variable prefetch_ended_;
  CancelFlag prefetch_;

  std::mutex join_link_lock_;
  std::optional<game::JoinLink> join_link_;

  mutable std::mutex radio_lock_;
  teamspeak::RelayStatus radio_;

  std::mutex relay_wake_lock_;
  std::condition_variable relay_wake_;
  bool relay_woken_ = false;
};

// The page's view of the state.
struct AppSnapshot {
  Settings settings;
  bool signed_in = false;
  bool syncing = false;
  std::string version;
  std::string default_url;
  std::uint32_t setup_current = kSetupCurrent;
  std::string platform;
  bool eden_available = false;
  bool eden_connected = false;
  std::optional<SettingsReset> settings_reset;
};
constexpr auto json_fields(const AppSnapshot*) {
  using namespace json;
  using A = AppSnapshot;
  return fields(defaulted("settings", &A::settings), defaulted("signed_in", &A::signed_in),
                defaulted("syncing", &A::syncing), defaulted("version", &A::version),
                defaulted("default_url", &A::default_url), defaulted("setup_current", &A::setup_current),
                defaulted("platform", &A::platform), defaulted("eden_available", &A::eden_available),
                defaulted("eden_connected", &A::eden_connected), defaulted("settings_reset", &A::settings_reset));
}

// The address of the service's public instance, suggested when no community
// address is saved.
inline constexpr const char* kDefaultUrl = "https://tavro.gg";

// The helpers every command uses.
inline Settings current_settings(AppState& state) { return state.current_settings(); }
AppSnapshot app_snapshot(AppState& state);
json::Out serialize_app_snapshot(const AppSnapshot& snapshot);
UiResult<std::string> require_community(AppState& state);
UiResult<std::string> require_arma_exe(const Settings& settings);
UiResult<std::shared_ptr<service::HttpClient>> shared_client(AppState& state);
UiResult<service::ApiClient> signed_in_api(AppState& state);
// The signed-in player's client, or none without a word in the log: for work
// that runs whether or not anyone has chosen a community or signed in.
std::optional<service::ApiClient> quiet_signed_in_api(AppState& state);
Result<service::ServersResp> fetch_servers(AppState& state, const service::ApiClient& api,
                                           std::chrono::steady_clock::duration max_age);
Result<service::Server> find_server(AppState& state, const service::ApiClient& api, std::int64_t id);
void forget_token(AppState& state);

// A command body's failure from the service: a refused sign-in forgets the
// session first, then every failure goes through ui_error.
UiError service_failure(AppState& state, Error failure);

}  // namespace tavro::core
