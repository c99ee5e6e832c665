#include "launcher/service/commands.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "common/url/url.h"
#include "launcher/core/app_state.h"
#include "launcher/core/log.h"
#include "launcher/core/programs.h"
#include "launcher/core/sync_job.h"
#include "launcher/core/threads.h"
#include "launcher/game/mission_prefetch.h"
#include "launcher/service/account_requests.h"
#include "launcher/service/periodic_checks.h"
#include "launcher/service/sign_in_listener.h"
#include "launcher/teamspeak/teamspeak_exe.h"

namespace tavro::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::AppState;
using core::Args;
using core::Settings;
using core::UiError;
using core::UiResult;
using Reply = UiResult<json::Out>;

namespace {

// A failure of a request made without the player's token: nothing to forget.
template <class T>
UiResult<T> or_ui(Result<T> r) {
  if (!r) return core::ui_error(std::move(r).error());
  return std::move(*r);
}

Reply snapshot_reply(AppState& state) { return core::serialize_app_snapshot(core::app_snapshot(state)); }

// ---- servers ----

Reply servers(AppState& state, const Args&) {
  TAVRO_TRY(ApiClient api, core::signed_in_api(state));
  auto list = core::fetch_servers(state, api, 2s);
  if (!list) return core::service_failure(state, std::move(list).error());
  if (list->logs_request && state.deps().note_logs_request) state.deps().note_logs_request(*list->logs_request);
  if (state.current_settings().community != list->community) {
    auto saved = state.change_settings([&](Settings& s) { s.community = list->community; });
    if (!saved) (void)core::ui_error(std::move(saved).error());  // the list still goes out
  }
  return json::write_value(servers_reply(std::move(*list)));
}

// ---- community address ----

Reply check_url(AppState&, const Args& args) {
  TAVRO_TRY(std::string address, or_ui(validate_community_address(args.get<std::string>("url"))));
  TAVRO_TRY(ApiClient api, or_ui(api_for_url(address)));
  TAVRO_TRY(Info info, or_ui(get_info(api)));
  return json::write_value(UrlCheckReply{std::move(address), std::move(info)});
}

Reply save_url(AppState& state, const Args& args) {
  TAVRO_TRY(std::string address, or_ui(validate_community_address(args.get<std::string>("url"))));
  TAVRO_TRY(auto http, state.shared_client());
  TAVRO_TRY(Info info, or_ui(get_info(new_api_client(address, std::move(http), std::nullopt))));
  auto saved = state.change_settings([&](Settings& s) {
    if (s.base_url != address) s.player.reset();  // another community: another player
    s.base_url = address;
    s.community = info.name;
  });
  if (!saved) return core::ui_error(std::move(saved).error());
  return snapshot_reply(state);
}

// ---- browser sign-in ----

void hand_link_to_player(AppState& state, const std::string& link) {
  if (std::getenv("TAVRO_LAUNCHER_PRINT_SIGN_IN")) {
    std::cout << "sign-in link: " << link << "\n" << std::flush;
    return;
  }
  // A browser that doesn't open leaves the player the cancel button.
  if (state.deps().open) (void)state.deps().open(link);
}

// Steps of one attempt up to the token; the listener stays open until the
// exchange has ended.
Result<TokenResp> sign_in_attempt(AppState& state, const ApiClient& api, const std::atomic<bool>& cancel) {
  auto listener = LoopbackListener::open();
  if (!listener) return Error("opening a local port for the sign-in", listener.error());
  TAVRO_TRY(std::uint16_t port, listener->port());
  std::string verifier = random_base64url(32);
  std::string attempt_state = random_base64url(16);
  TAVRO_TRY(std::string link, sign_in_link(api.base_url, port, code_challenge(verifier), attempt_state));
  hand_link_to_player(state, link);
  SignInWaitOptions options;
  options.now = state.deps().now;
  TAVRO_TRY(std::string code, wait_for_sign_in(*listener, attempt_state, cancel, options));
  return exchange_token(api, code, verifier);
}

Reply sign_in(AppState& state, const Args&) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (core::CancelFlag older = state.replace_sign_in(flag)) older->store(true);
  TAVRO_TRY(std::string address, core::require_community(state));
  TAVRO_TRY(auto http, state.shared_client());
  ApiClient api = new_api_client(address, std::move(http), std::nullopt);
  auto token = sign_in_attempt(state, api, *flag);
  state.clear_sign_in(flag);
  if (!token) return core::ui_error(std::move(token).error());

  if (!state.deps().tokens) return core::ui_error(Error("no credential store"));
  if (auto stored = state.deps().tokens->store(address, token->token); !stored)
    return core::ui_error(std::move(stored).error());
  state.remember_token(address, token->token);
  state.clear_servers_cache();
  // What the relay published was for no one (or the previous player): the
  // page waits for the relay's pass for this player, which starts now.
  state.change_radio_status([](teamspeak::RelayStatus& s) { s.available = false; });
  state.wake_radio_relay();
  auto saved = state.change_settings([&](Settings& s) { s.player = token->player; });
  if (!saved) return core::ui_error(std::move(saved).error());
  core::log_info_line("signed in to " + address + " as " + token->player.name + " (#" +
                      std::to_string(token->player.id) + ")");
  report_steam_account(state);
  return json::write_value(token->player);
}

// ---- sign-out and profile ----

// How long a sign-out waits for the transfers of the signed-in player to
// end; cancelled, they drop their requests in flight within a tenth of a
// second.
constexpr auto kTransfersEndWait = 10s;
// How long a sign-out waits for the service to hear of it: a community that
// holds the request back doesn't hold the player, and is told meanwhile in
// the background (within the request's own time-out).
constexpr auto kLogoutWait = 2s;

// What the sign-out's log line says of a transfer that was running.
std::string ending(core::Stopped stopped, std::string_view what) {
  switch (stopped) {
    case core::Stopped::none:
      return {};
    case core::Stopped::ended:
      return "; " + std::string(what) + " is cancelled";
    case core::Stopped::still_running:
      return "; " + std::string(what) + " hasn't stopped yet";
  }
  return {};
}

// Tells the service with the token the sign-out took; waits for its answer
// at most kLogoutWait. What it answers changes nothing.
void tell_service(ApiClient api) {
  // The end of the sign-in, set by the forgetting, is not this request's.
  api.sign_in_ended.reset();
  struct Told {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
  };
  auto told = std::make_shared<Told>();
  Status started = core::start_detached("sign-out", [api, told] {
    (void)post_logout(api);
    std::lock_guard guard(told->lock);
    told->done = true;
    told->answered.notify_all();
  });
  if (!started) {
    // No thread to be had: the service is told here, however long it takes.
    (void)post_logout(api);
    return;
  }
  std::unique_lock guard(told->lock);
  told->answered.wait_for(guard, kLogoutWait, [&] { return told->done; });
}

Reply sign_out(AppState& state, const Args&) {
  auto api = core::signed_in_api(state);
  std::optional<std::string> community = state.current_settings().base_url;
  // The sign-in ends first, so that nothing else takes the token from here
  // on (a check the page starts meanwhile would be refused with it, and read
  // as a sign-out by the server), and every request made with it, whatever
  // the community holds back, ends at once. No lock the forgetting takes is
  // held across a request.
  core::forget_token(state);
  // A running sync and a mission prefetch pass end before the service is
  // told, as Cancel ends a sync (its partial files stay for the next sync).
  // Both are told at once, then waited for.
  state.cancel_sync();
  state.cancel_prefetch();
  const auto deadline = std::chrono::steady_clock::now() + kTransfersEndWait;
  core::Stopped sync = state.stop_sync(deadline);
  core::Stopped prefetch = state.stop_prefetch(deadline);
  if (api) tell_service(std::move(*api));
  core::log_info_line("the player signed out" + (community ? " of " + *community : std::string()) +
                      ending(sync, "the sync that was running") + ending(prefetch, "fetching missions ahead"));
  return snapshot_reply(state);
}

Reply me(AppState& state, const Args&) {
  TAVRO_TRY(ApiClient api, core::signed_in_api(state));
  auto player = get_me(api);
  if (!player) return core::service_failure(state, std::move(player).error());
  auto saved = state.change_settings([&](Settings& s) { s.player = *player; });
  if (!saved) return core::ui_error(std::move(saved).error());
  return json::write_value(*player);
}

// ---- sessions ----

bool any_mission_missing(const std::vector<Session>& sessions) {
  return std::any_of(sessions.begin(), sessions.end(), [](const Session& s) {
    return std::any_of(s.missions.begin(), s.missions.end(),
                       [](const SessionMission& m) { return m.cached == false; });
  });
}

Reply sessions(AppState& state, const Args&) {
  TAVRO_TRY(ApiClient api, core::signed_in_api(state));
  auto reply = get_sessions(api);
  if (!reply) return core::service_failure(state, std::move(reply).error());
  const core::AppDeps& deps = state.deps();
  std::optional<fs::path> cache;
  core::Settings settings = state.current_settings();
  if (settings.prefetch_missions && deps.missions_cache_dir) cache = deps.missions_cache_dir(settings);
  // The service's marks never reach the page: unknown until checked here.
  for (auto& s : reply->sessions)
    for (auto& m : s.missions) {
      m.cached.reset();
      m.prefetch.reset();
      m.prefetch_error.reset();
    }
  if (deps.mark_cached_missions) deps.mark_cached_missions(state, cache, reply->sessions);
  if (cache && deps.emit_missions_cached && any_mission_missing(reply->sessions)) {
    auto started = core::start_detached("mission prefetch", [self = state.shared_from_this(), list = reply->sessions]() mutable {
      self->deps().emit_missions_cached(self, std::move(list));
    });
    if (!started) {
      // Nothing is fetched ahead this time: the missions it would have
      // fetched say why, and the next listing tries again.
      std::string why = "the launcher couldn't start a thread for it: " + started.error().to_string();
      core::log_error_line("couldn't start fetching missions ahead: " + started.error().to_string());
      for (auto& session : reply->sessions)
        for (auto& m : session.missions)
          if (m.prefetch == game::kPrefetchDownloading) {
            m.prefetch = game::kPrefetchFailed;
            m.prefetch_error = why;
          }
    }
  }
  return json::write_value(*reply);
}

// ---- getting started ----

// The mods of `server` are in place: every downloadable one current, every
// other one found in a local folder. Fails only with a refused sign-in.
Result<bool> mods_in_place(AppState& state, const ApiClient& api, const Settings& settings,
                           const Server& server, const std::vector<fs::path>& extra_dirs) {
  const core::AppDeps& deps = state.deps();
  if (!settings.mods_dir) return false;
  core::SyncContext context{*settings.mods_dir, extra_dirs, settings.remove_unknown_files};
  std::vector<const ServerMod*> downloadable;
  for (const auto& m : server.mods)
    if (m.downloadable) downloadable.push_back(&m);

  const std::size_t n = downloadable.size();
  std::vector<Result<std::string>> outcomes(n, Error("not checked"));
  core::run_pool(n, 6, [&](std::size_t i) {
    core::guard_thread("mod check", [&] {
      outcomes[i] = deps.mod_status ? deps.mod_status(api, context, *downloadable[i])
                                    : Result<std::string>(Error("the mod check isn't built yet"));
    });
  });
  for (auto& outcome : outcomes) {
    if (outcome && *outcome == "ok") continue;
    if (!outcome && outcome.error().is(Marker::unauthorized)) return std::move(outcome).error();
    return false;
  }
  for (const auto& m : server.mods) {
    if (m.downloadable) continue;
    bool found = deps.resolve_mod_dir &&
                 deps.resolve_mod_dir(fs::path(*settings.mods_dir), extra_dirs, m.id, m.folder).has_value();
    if (!found) return false;
  }
  return true;
}

Result<LocalChecks> run_local_checks(AppState& state, const ApiClient& api, const Settings& settings,
                                     const std::optional<Server>& server) {
  const core::AppDeps& deps = state.deps();
  LocalChecks checks;
  std::error_code ec;
  checks.arma = settings.arma_exe && fs::exists(*settings.arma_exe, ec) && !fs::is_directory(*settings.arma_exe, ec);
  checks.teamspeak = (settings.teamspeak_exe && teamspeak::check_teamspeak_exe(*settings.teamspeak_exe).ok()) ||
                     (deps.find_teamspeak && deps.find_teamspeak(settings).has_value());
  if (!server) return checks;
  auto workshop = deps.steam_workshop_dirs ? deps.steam_workshop_dirs() : std::vector<fs::path>{};
  TAVRO_TRY(checks.mods, mods_in_place(state, api, settings, *server,
                                       core::extra_mod_dirs(settings.linked_mod_dirs, workshop)));
  if (deps.install_ts_plugin) {
    teamspeak::RadioPluginStatus radio = deps.install_ts_plugin(settings, *server);
    checks.radio_plugin = radio.radio == "acre2" && radio.plugin.has_value();
  }
  return checks;
}

std::optional<Server> chosen_server(const ServersResp& list, const std::optional<std::int64_t>& id) {
  auto it = std::find_if(list.servers.begin(), list.servers.end(),
                         [&](const Server& s) { return id ? s.id == *id : !s.mods.empty(); });
  if (it == list.servers.end()) return std::nullopt;
  return *it;
}

Result<GettingStarted> getting_started_job(AppState& state, const ApiClient& api, const Args& args) {
  if (!args.get<bool>("report")) return getting_started_checklist(api);
  TAVRO_TRY(ServersResp list, core::fetch_servers(state, api, 10s));
  std::optional<Server> server = chosen_server(list, args.opt<std::int64_t>("serverId"));
  Settings settings = state.current_settings();
  TAVRO_TRY(LocalChecks checks, run_local_checks(state, api, settings, server));
  return getting_started_checklist(api, checks);
}

Reply getting_started(AppState& state, const Args& args) {
  TAVRO_TRY(ApiClient api, core::signed_in_api(state));
  auto reply = getting_started_job(state, api, args);
  if (!reply) return core::service_failure(state, std::move(reply).error());
  return json::write_value(*reply);
}

}  // namespace

Result<std::string> sign_in_link(const std::string& base_url, std::uint16_t port, const std::string& challenge,
                                 const std::string& state) {
  TAVRO_TRY(url::Url link, url::parse(base_url + std::string(kApiPrefix) + "/auth/sso"));
  link.append_query_pairs({{"redirect_uri", "http://127.0.0.1:" + std::to_string(port) + "/callback"},
                           {"code_challenge", challenge},
                           {"code_challenge_method", "S256"},
                           {"state", state}});
  return link.href();
}

void register_service_commands(core::CommandTable& t) {
  t.set_body("servers", servers);
  t.set_body("check_url", check_url);
  t.set_body("save_url", save_url);
  t.set_body("sign_in", sign_in);
  t.set_body("sign_out", sign_out);
  t.set_body("me", me);
  t.set_body("sessions", sessions);
  t.set_body("getting_started", getting_started);
}

}  // namespace tavro::service
