/*
 * Connects the launcher's command names and start-up hooks to the functions of the game launch. A
 * command body takes the state and the page's arguments, calls into the game code and turns the
 * outcome into JSON or an error. wire_game fills the hooks first, then builds the launch services
 * from them and registers the commands, so the hooks it reads must be in place before it runs.
 */
#include "launcher/game/game_commands.h"

#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/game/join_target.h"
#include "launcher/game/mission_prefetch.h"
#include "launcher/game/mod_dirs.h"
#include "launcher/game/profiles.h"
#include "launcher/game/steam.h"

namespace tavro::game {

namespace fs = std::filesystem;
using core::AppState;
using core::Args;
using Reply = core::UiResult<json::Out>;

namespace {

// Finding no game is a normal answer, null, not an error. The path is handed over unchecked; one
// that isn't UTF-8 makes the command fail when its answer is written.
Reply detect_arma(AppState&, const Args&) {
  auto exe = find_arma_exe();
  if (!exe) return json::Out(nullptr);
  return json::Out(exe->string());
}

// Asks through the state's deps instead of calling steam_workshop_dirs directly, so the state
// decides which lookup is used. With no folders the answer is an empty array.
Reply workshop_dirs(AppState& state, const Args&) {
  json::Out out = json::Out::array();
  for (const auto& dir : state.deps().steam_workshop_dirs()) out.push_back(dir.string());
  return out;
}

Reply list_profiles(AppState& state, const Args&) {
  auto profiles = arma_profiles(state.current_settings().arma_exe);
  // A folder whose path isn't UTF-8 can't be written for the page: the
  // others are listed, and the log says which one isn't.
  std::erase_if(profiles, [](const ArmaProfile& p) {
    // The predicate also logs, which is fine here because std::erase_if tests each element exactly
    // once, giving one warning per dropped profile.
    if (text::is_utf8(p.path)) return false;
    // The path is known to be bad UTF-8 at this point, so it is converted lossily for the message.
    core::log_warn_line("the Arma profile in " + text::utf8_lossy(p.path) +
                        " isn't listed: the launcher can't show a folder whose name isn't UTF-8");
    return true;
  });
  return json::write_value(profiles);
}

Reply proton_status_body(AppState& state, const Args&) {
  return json::write_value(proton_status(find_proton_setup(state.current_settings())));
}

// The shared ending of the commands whose work can fail: an error goes to the page unchanged, a
// value is written as JSON. The result is taken by value so that its error can be moved out.
template <class T>
Reply reply_of(core::UiResult<T> r) {
  if (!r) return std::move(r).error();
  return json::write_value(*r);
}

Reply resolve_join_link_body(AppState& state, const Args& args) {
  return reply_of(resolve_join_link(state, args.get<JoinLink>("link")));
}

}  // namespace

// The two launch commands each capture their own copy of `services`, because the bodies stay in
// the table after this function has returned. A reference to the parameter would dangle by the
// time a command runs.
void register_game_commands(core::CommandTable& t, LaunchServices services) {
  t.set_body("detect_arma", detect_arma);
  t.set_body("workshop_dirs", workshop_dirs);
  t.set_body("list_profiles", list_profiles);
  t.set_body("proton_status", proton_status_body);
  t.set_body("play", [services](AppState& state, const Args& args) {
    return reply_of(play(state, args.get<std::int64_t>("serverId"), args.get<bool>("force"), services));
  });
  t.set_body("launch_offline", [services](AppState& state, const Args& args) {
    return reply_of(launch_offline(state, args.get<std::int64_t>("serverId"), args.get<bool>("force"), services));
  });
  t.set_body("resolve_join_link", resolve_join_link_body);
}

// Must run after install_ts_plugin has been filled in, as that is the one hook read here and not
// set. The commands get a copy of it, so replacing the hook later doesn't change what they call.
void wire_game(core::StartupHooks& hooks, core::CommandTable& table) {
  core::AppDeps& deps = hooks.deps;
  deps.steam_workshop_dirs = steam_workshop_dirs;
  deps.steam_active_user = steam_active_user;
  deps.resolve_mod_dir = [](const std::optional<fs::path>& mods_dir, const std::vector<fs::path>& search_dirs,
                            std::int64_t id,
                            const std::string& folder) { return resolve_mod_dir(mods_dir, search_dirs, id, folder); };
  deps.missions_cache_dir = [](const core::Settings& settings) { return arma_missions_cache(settings.arma_exe); };
  deps.mark_cached_missions = [](core::AppState& state, const std::optional<fs::path>& cache,
                                 std::vector<service::Session>& sessions) {
    // The community as the passes' client names it.
    const std::string community =
        service::new_api_client(state.current_settings().base_url.value_or(""), nullptr, std::nullopt).base_url;
    // The failed missions and the budget are looked up by the state's config directory on every
    // call, so they follow the state passed in and not the one present at wiring.
    mark_cached_missions(cache, sessions, verified_missions(), &failed_missions(state.config_dir()),
                         &mission_budget(state.config_dir()), community);
  };
  deps.emit_missions_cached = [](const std::shared_ptr<core::AppState>& state, std::vector<service::Session> sessions) {
    emit_missions_cached(state, std::move(sessions));
  };
  // Starts from the default services and replaces just the plugin installer with the launcher's
  // own hook.
  LaunchServices services = default_launch_services();
  services.install_ts_plugin = deps.install_ts_plugin;
  register_game_commands(table, std::move(services));
}

}  // namespace tavro::game
