/*
 * Keeps the launcher's shared state and hands out copies of it, with a mutex for each group of
 * fields that changes. Long-running work shows as a filled slot holding its cancel flag or
 * control: a start fills the slot, a cancel only sets the flag, and the work itself empties the
 * slot when it ends. The free functions below build on this, turning the saved address, the token
 * and the HTTP client into an API client. A sign-out reaches clients already handed out through a
 * flag they share with the token cache.
 */
#include "launcher/core/app_state.h"

#include "launcher/core/log.h"
#include "launcher/core/version.h"
#include "launcher/platform/files.h"

namespace tavro::core {

// Splits the loaded settings in two: the reset note never changes afterwards and is read without a
// lock, while the record itself is guarded by `settings_lock_`.
AppState::AppState(std::shared_ptr<AppHandle> app, std::filesystem::path settings_path,
                   LoadedSettings settings, std::shared_ptr<eden::EdenBridge> eden, AppDeps deps)
    : app_(std::move(app)),
      settings_path_(std::move(settings_path)),
      eden_(std::move(eden)),
      deps_(std::move(deps)),
      settings_reset_(std::move(settings.reset)),
      settings_(std::move(settings.settings)) {}

Settings AppState::current_settings() const {
  std::lock_guard guard(settings_lock_);
  return settings_;
}

// The caller must already hold `settings_lock_`, so that the bytes written match one state of the
// record.
Status AppState::save_locked() {
  // A file this run couldn't read holds bytes that are nowhere else: the
  // changes stay in memory (the start said so).
  if (settings_reset_ && !settings_reset_->saving) return {};
  return save_settings(settings_, settings_path_);
}

// `change` runs under the lock, which isn't recursive: a callback that calls any settings method
// of this object deadlocks.
Status AppState::change_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard guard(settings_lock_);
  change(settings_);
  return save_locked();
}

UiResult<Settings> AppState::update_settings(const std::function<void(Settings&)>& change) {
  Settings saved;
  {
    std::lock_guard guard(settings_lock_);
    change(settings_);
    auto st = save_locked();
    if (!st) return ui_error(std::move(st).error());
    // Copied before the lock is released, so the answer is the record this call saved and not one
    // that another thread has changed since.
    saved = settings_;
  }
  return saved;
}

std::optional<AppState::SignInToken> AppState::sign_in_token(const std::string& base_url) {
  std::lock_guard guard(token_lock_);
  // One token is cached at a time, so another address goes to the store again. A miss is not
  // cached, which lets a token stored later be found.
  if (!token_ || token_->base_url != base_url) {
    std::optional<std::string> stored = deps_.tokens ? deps_.tokens->load(base_url) : std::nullopt;
    if (!stored) return std::nullopt;
    // Each new cache entry gets a fresh `ended` flag, false at first, so a sign-in made after a
    // sign-out doesn't start out ended.
    token_ = TokenCache{base_url, *stored};
  }
  return SignInToken{token_->token, token_->ended};
}

std::optional<std::string> AppState::cached_token(const std::string& base_url) {
  auto found = sign_in_token(base_url);
  if (!found) return std::nullopt;
  return std::move(found->token);
}

void AppState::remember_token(const std::string& base_url, const std::string& token) {
  std::lock_guard guard(token_lock_);
  token_ = TokenCache{base_url, token};
}

void AppState::clear_token_cache() {
  std::lock_guard guard(token_lock_);
  // Clients hold their own share of this flag, so it has to be set before the cache lets go of it;
  // after the reset nothing here could reach them.
  if (token_) token_->ended->store(true);
  token_.reset();
}

Result<service::ServersResp> AppState::fetch_servers(const service::ApiClient& api,
                                                     std::chrono::steady_clock::duration max_age) {
  auto cached = [&]() -> std::optional<service::ServersResp> {
    std::lock_guard guard(servers_lock_);
    // The limit is inclusive: with a `max_age` of 10 s, a list fetched 10 s ago is used and one
    // fetched 11 s ago is not.
    if (servers_ && servers_->base_url == api.base_url && deps_.now() - servers_->fetched_at <= max_age)
      return servers_->reply;
    return std::nullopt;
  };
  // A client made without going through a sign-in may carry no flag, and counts as not ended.
  auto ended = [&] { return api.sign_in_ended && api.sign_in_ended->load(); };
  if (auto list = cached()) return std::move(*list);
  std::lock_guard request(servers_request_lock_);
  // Looks again because the wait for the request lock may have lasted a whole request: of two
  // callers that both missed, the second finds the first one's list here and sends nothing.
  if (auto list = cached()) return std::move(*list);
  if (ended()) return Error::marked(Marker::cancelled, "cancelled");
  auto reply = deps_.get_servers(api);
  if (!reply) return reply;
  // The check and the store share the lock that clear_servers_cache takes. Either the list is
  // stored first and then cleared, or the clearing came first and the flag, set before it, is seen
  // here.
  std::lock_guard guard(servers_lock_);
  // The sign-in's end is set before the sign-out empties this cache: a list
  // that comes after it is no one's.
  if (ended()) return Error::marked(Marker::cancelled, "cancelled");
  servers_ = ServersCache{api.base_url, deps_.now(), *reply};
  return reply;
}

void AppState::clear_servers_cache() {
  std::lock_guard guard(servers_lock_);
  servers_.reset();
}

UiResult<std::shared_ptr<service::HttpClient>> AppState::shared_client() {
  auto http = shared_http();
  if (!http) return ui_error(std::move(http).error());
  return std::move(*http);
}

Result<std::shared_ptr<service::HttpClient>> AppState::shared_http() {
  {
    std::lock_guard guard(http_lock_);
    if (http_) return http_;
  }
  // Built outside the lock; when two threads race, the first stored wins.
  TAVRO_TRY(auto made, deps_.http_client());
  std::lock_guard guard(http_lock_);
  // The loser of the race drops its own client and returns the stored one, so every caller shares
  // the same client.
  if (!http_) http_ = std::move(made);
  return http_;
}

// After the swap `flag` holds the earlier sign-in's flag, or null when none ran; it isn't set
// here, so cancelling that sign-in is up to the caller.
CancelFlag AppState::replace_sign_in(CancelFlag flag) {
  std::lock_guard guard(sign_in_lock_);
  std::swap(sign_in_, flag);
  return flag;
}

void AppState::clear_sign_in(const CancelFlag& flag) {
  std::lock_guard guard(sign_in_lock_);
  // Compares pointers, not values: an older sign-in that finishes late must not empty the slot of
  // the one that replaced it.
  if (sign_in_ == flag) sign_in_.reset();
}

void AppState::cancel_sign_in() {
  std::lock_guard guard(sign_in_lock_);
  if (sign_in_) sign_in_->store(true);
}

// The test and the fill happen under one lock, so of two threads starting at once exactly one gets
// true.
bool AppState::try_start_sync(std::shared_ptr<SyncControl> control) {
  std::lock_guard guard(sync_lock_);
  if (sync_) return false;
  sync_ = std::move(control);
  return true;
}

void AppState::clear_sync() {
  std::lock_guard guard(sync_lock_);
  sync_.reset();
  sync_ended_.notify_all();
}

void AppState::clear_sync(const std::shared_ptr<SyncControl>& control) {
  std::lock_guard guard(sync_lock_);
  if (sync_ == control) sync_.reset();
  // Notifies even when the slot held another control; waiters test the slot again, so an extra
  // wake-up does no harm.
  sync_ended_.notify_all();
}

bool AppState::syncing() const {
  std::lock_guard guard(sync_lock_);
  return sync_ != nullptr;
}

void AppState::pause_sync(bool paused) {
  std::lock_guard guard(sync_lock_);
  if (sync_) sync_->paused = paused;
}

void AppState::cancel_sync() {
  std::lock_guard guard(sync_lock_);
  if (sync_) sync_->cancel = true;
}

namespace {

// Waits under `guard` until the work's thread empties `slot` (and says so
// through `ended`), or until `deadline`.
template <class Slot>
Stopped wait_for_end(std::unique_lock<std::mutex>& guard, std::condition_variable& ended, const Slot& slot,
                     std::chrono::steady_clock::time_point deadline) {
  // The wait lets go of the lock, which the work's thread needs to empty the slot. At the deadline
  // the slot is tested once more, so work that ended just then still counts as ended, and a
  // deadline already past answers at once.
  return ended.wait_until(guard, deadline, [&] { return slot == nullptr; }) ? Stopped::ended : Stopped::still_running;
}

}  // namespace

Stopped AppState::stop_sync(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(sync_lock_);
  if (!sync_) return Stopped::none;
  sync_->cancel = true;
  return wait_for_end(guard, sync_ended_, sync_, deadline);
}

bool AppState::try_start_prefetch(CancelFlag cancel) {
  std::lock_guard guard(prefetch_lock_);
  if (prefetch_) return false;
  prefetch_ = std::move(cancel);
  return true;
}

void AppState::end_prefetch(const CancelFlag& cancel) {
  std::lock_guard guard(prefetch_lock_);
  if (prefetch_ == cancel) prefetch_.reset();
  prefetch_ended_.notify_all();
}

bool AppState::prefetching() const {
  std::lock_guard guard(prefetch_lock_);
  return prefetch_ != nullptr;
}

void AppState::cancel_prefetch() {
  std::lock_guard guard(prefetch_lock_);
  if (prefetch_) prefetch_->store(true);
}

Stopped AppState::stop_prefetch(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(prefetch_lock_);
  if (!prefetch_) return Stopped::none;
  // Only asks the pass to stop; the slot stays filled until end_prefetch, so no new pass can start
  // while this one winds down.
  prefetch_->store(true);
  return wait_for_end(guard, prefetch_ended_, prefetch_, deadline);
}

bool AppState::try_start_speed_test(CancelFlag flag) {
  std::lock_guard guard(speed_test_lock_);
  if (speed_test_) return false;
  speed_test_ = std::move(flag);
  return true;
}

// Empties the slot whatever it holds. That fits because try_start_speed_test refuses a second
// test, so the slot can't have passed to another one meanwhile.
void AppState::clear_speed_test() {
  std::lock_guard guard(speed_test_lock_);
  speed_test_.reset();
}

bool AppState::speed_test_running() const {
  std::lock_guard guard(speed_test_lock_);
  return speed_test_ != nullptr;
}

void AppState::cancel_speed_test() {
  std::lock_guard guard(speed_test_lock_);
  if (speed_test_) speed_test_->store(true);
}

void AppState::set_join_link(game::JoinLink link) {
  std::lock_guard guard(join_link_lock_);
  join_link_ = std::move(link);
}

std::optional<game::JoinLink> AppState::take_join_link() {
  std::lock_guard guard(join_link_lock_);
  // Leaves the slot empty under the same lock, so a link is handed out once; a second take gets
  // none. A link set before the first was taken replaces it.
  return std::exchange(join_link_, std::nullopt);
}

teamspeak::RelayStatus AppState::radio_status() const {
  std::lock_guard guard(radio_lock_);
  return radio_;
}

void AppState::set_radio_status(teamspeak::RelayStatus status) {
  std::lock_guard guard(radio_lock_);
  radio_ = std::move(status);
}

bool AppState::replace_radio_status(const teamspeak::RelayStatus& status) {
  std::lock_guard guard(radio_lock_);
  // Comparing and storing under one lock means that of two threads bringing the same new status,
  // only one is told it changed.
  if (radio_ == status) return false;
  radio_ = status;
  return true;
}

void AppState::change_radio_status(const std::function<void(teamspeak::RelayStatus&)>& change) {
  std::lock_guard guard(radio_lock_);
  change(radio_);
}

void AppState::wake_radio_relay() {
  {
    std::lock_guard guard(relay_wake_lock_);
    // Set under the lock so that the wake-up can't fall between the relay's test of the flag and
    // its sleep, where the notification alone would be lost.
    relay_woken_ = true;
  }
  relay_wake_.notify_all();
}

void AppState::pause_radio_relay(std::chrono::steady_clock::duration period) {
  std::unique_lock held(relay_wake_lock_);
  relay_wake_.wait_for(held, period, [this] { return relay_woken_; });
  // Wake-ups don't add up: three during one pass shorten only the next pause.
  relay_woken_ = false;
}

// `eden_` may be null, which reads as not connected. As the bridge is asked under the sync lock,
// it must not call the sync methods while holding its own lock.
AppState::SyncAndEden AppState::sync_and_eden() const {
  std::lock_guard guard(sync_lock_);
  return {sync_ != nullptr, eden_ && eden_->bridge_state().has_value()};
}

// ---- the helpers every command uses ----

AppSnapshot app_snapshot(AppState& state) {
  AppSnapshot snap;
  snap.settings = state.current_settings();
  // Without an address the credential store isn't touched. The locks are taken in turn, so the
  // snapshot may mix moments: a sync can start after the settings were copied.
  if (snap.settings.base_url) snap.signed_in = state.cached_token(*snap.settings.base_url).has_value();
  auto se = state.sync_and_eden();
  snap.syncing = se.syncing;
  snap.eden_available = state.eden() != nullptr;
  snap.eden_connected = se.eden_connected;
  snap.version = std::string(kVersion);
  snap.default_url = kDefaultUrl;
  snap.setup_current = kSetupCurrent;
  snap.platform = std::string(kPlatform);
  snap.settings_reset = state.settings_reset();
  // The page never needs the radio plugin's key.
  snap.settings.radio_plugin_key.clear();
  return snap;
}

json::Out serialize_app_snapshot(const AppSnapshot& snapshot) { return json::write_value(snapshot); }

UiResult<std::string> require_community(AppState& state) {
  auto settings = state.current_settings();
  if (settings.base_url) return *settings.base_url;
  return ui_error_with_kind("setup", "choose your community first");
}

// Looks at the disk on each call, so a game moved or removed since the path was saved is caught
// here.
UiResult<std::string> require_arma_exe(const Settings& settings) {
  if (settings.arma_exe && platform::is_existing_file(*settings.arma_exe)) return *settings.arma_exe;
  return ui_error_with_kind("setup", "set where Arma 3 is installed first");
}

UiResult<std::shared_ptr<service::HttpClient>> shared_client(AppState& state) {
  return state.shared_client();
}

namespace {

service::ApiClient client_of(std::string address, std::shared_ptr<service::HttpClient> http,
                             AppState::SignInToken token) {
  auto api = service::new_api_client(std::move(address), std::move(http), std::move(token.token));
  api.sign_in_ended = std::move(token.ended);
  return api;
}

}  // namespace

UiResult<service::ApiClient> signed_in_api(AppState& state) {
  TAVRO_TRY(std::string address, require_community(state));
  // Looked up under the address exactly as saved; the client built from it may hold a tidied form,
  // for example without the trailing slash.
  auto token = state.sign_in_token(address);
  if (!token) return sign_in_first();
  TAVRO_TRY(auto http, state.shared_client());
  return client_of(std::move(address), std::move(http), std::move(*token));
}

std::optional<service::ApiClient> quiet_signed_in_api(AppState& state) {
  auto address = state.current_settings().base_url;
  if (!address) return std::nullopt;
  auto token = state.sign_in_token(*address);
  if (!token) return std::nullopt;
  auto http = state.shared_http();
  if (!http) return std::nullopt;
  return client_of(std::move(*address), std::move(*http), std::move(*token));
}

Result<service::ServersResp> fetch_servers(AppState& state, const service::ApiClient& api,
                                           std::chrono::steady_clock::duration max_age) {
  return state.fetch_servers(api, max_age);
}

Result<service::Server> find_server(AppState& state, const service::ApiClient& api, std::int64_t id) {
  // Accepts a list up to 10 s old, so a server added since then may be reported as no longer
  // listed.
  TAVRO_TRY(auto list, state.fetch_servers(api, std::chrono::seconds(10)));
  for (auto& s : list.servers)
    if (s.id == id) return std::move(s);
  return Error("that server is no longer listed");
}

void forget_token(AppState& state) {
  auto community = require_community(state);
  // The stored token goes before the cached one; the other way round, a sign_in_token call in
  // between would load it back into the cache.
  if (community && state.deps().tokens) (void)state.deps().tokens->remove(*community);
  // Must come before the list cache is cleared: fetch_servers relies on the ended flag being set
  // by then to refuse a late list.
  state.clear_token_cache();
  state.clear_servers_cache();
  auto saved = state.change_settings([](Settings& s) { s.player.reset(); });
  // The player is already gone from memory; ui_error is called for its log line and its answer is
  // dropped.
  if (!saved) (void)ui_error(std::move(saved).error());
}

UiError service_failure(AppState& state, Error failure) {
  if (failure.is(Marker::unauthorized)) forget_token(state);
  return ui_error(std::move(failure));
}

}  // namespace tavro::core
