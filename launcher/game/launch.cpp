#include "launcher/game/launch.h"

#include <algorithm>

#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/core/programs.h"
#include "launcher/eden/eden_mod.h"
#include "launcher/game/command_line.h"
#include "launcher/game/mod_dirs.h"
#include "launcher/game/profiles.h"
#include "launcher/game/steam.h"
#include "launcher/platform/files.h"
#include "launcher/platform/process.h"
#include "launcher/service/periodic_checks.h"
#include "launcher/teamspeak/ts_link.h"

namespace tavro::game {

namespace fs = std::filesystem;
using core::AppState;
using core::Settings;
using core::UiResult;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// TeamSpeak's default voice port, for servers that name no TeamSpeak.
constexpr std::uint16_t kTeamSpeakPort = 9987;

// The other editor tool's extension; when a server's mod brings it, that
// tool talks to the game instead of ours.
constexpr const char* kOtherEdenExtension = "vhk_eden_x64.dll";

// Steps both starts share: the settings, the game, the signed-in player, the
// server and where its mods are.
struct Prepared {
  Settings settings;
  fs::path exe;
  service::Server server;
  ServerModFolders mods;
};

UiResult<Prepared> prepare(AppState& state, std::int64_t server_id) {
  Prepared p;
  p.settings = state.current_settings();
  TAVRO_TRY(std::string exe, core::require_arma_exe(p.settings));
  p.exe = exe;
  // Stored folders are checked as typed ones are: one holding ";" would
  // split the game's -mod= list.
  TAVRO_CHECK(core::check_stored_mod_folders(p.settings.mods_dir, p.settings.linked_mod_dirs));
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  auto server = core::find_server(state, api, server_id);
  if (!server) return core::service_failure(state, std::move(server).error());
  p.server = std::move(*server);
  auto workshop = state.deps().steam_workshop_dirs ? state.deps().steam_workshop_dirs() : std::vector<fs::path>{};
  p.mods =
      server_mod_folders(p.settings.mods_dir, core::extra_mod_dirs(p.settings.linked_mod_dirs, workshop), p.server);
  // A mod whose folder name is unsafe has no place to pass on.
  std::erase_if(p.mods.folders, [](const fs::path& f) { return f.empty(); });
  return p;
}

// The mod folders and the player's own paths as the game under Wine reads them.
std::vector<std::string> game_mod_list(const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(wine_path(text::utf8_lossy(f.native())));
  return out;
}

core::LaunchOptions game_options(core::LaunchOptions o) {
  if (o.par_file) o.par_file = wine_path(*o.par_file);
  if (o.profiles_dir) o.profiles_dir = wine_path(*o.profiles_dir);
  return o;
}

std::string command_line(const GameProgram& g) {
  return "\"" + text::utf8_lossy(g.program.native()) + "\" " + args_for_log(g.args);
}

// Starts a Windows program in Arma's Proton prefix: the game, or the
// TeamSpeak 3 client installed there.
Result<ProcessStart> proton_for(const Settings& settings, const LaunchServices& services, const fs::path& program,
                                std::vector<std::string> args, bool battleye) {
  return proton_start(find_proton_setup(settings, services.host), program, std::move(args), battleye);
}

UiResult<std::monostate> start_game(const Prepared& p, const LaunchServices& services, GameProgram game, bool battleye,
                                    const Env& extra_env) {
  auto start = proton_for(p.settings, services, game.program, std::move(game.args), battleye);
  if (!start) return core::error_status("couldn't start Arma 3: " + start.error().to_string());
  start->env.insert(start->env.end(), extra_env.begin(), extra_env.end());
  return core::spawn_program(start->program, start->args, p.exe, start->env);
}

Status start_teamspeak_with_link(const Prepared& p, const LaunchServices& services, const fs::path& client,
                                 const std::string& link) {
  TAVRO_TRY(ProcessStart start, proton_for(p.settings, services, client, {link}, false));
  platform::SpawnOptions options;
  if (client.has_parent_path()) options.cwd = client.parent_path();
  options.env = std::move(start.env);
  return platform::spawn_detached(start.program, start.args, options);
}

// The chosen profile, else the default profile, else the community name.
// Under Proton the default profile carries the prefix's Windows user name,
// which names no one: the community name comes first then.
std::string teamspeak_nickname(const Settings& settings) {
  if (settings.arma_profile) return *settings.arma_profile;
  for (const auto& profile : arma_profiles(settings.arma_exe))
    if (profile.is_default && profile.name != kPrefixUser) return profile.name;
  if (settings.player) return settings.player->name;
  return {};
}

// Opens the server's TeamSpeak when the server has a radio mod and a client
// was found; gives the link without its password, or nothing. The link goes
// to that Windows client under Proton, never to the desktop's link handler:
// a Linux TeamSpeak registered for ts3server:// can't load the radio plugins.
std::optional<std::string> open_teamspeak(const Prepared& p, const LaunchServices& services,
                                          const teamspeak::RadioPluginStatus& radio) {
  if (!radio.radio || !p.settings.open_teamspeak || !radio.teamspeak) return std::nullopt;
  teamspeak::TsTarget target{p.server.host, kTeamSpeakPort, std::nullopt};
  if (p.server.teamspeak) target = {p.server.teamspeak->host, p.server.teamspeak->port, p.server.teamspeak->password};
  std::string nickname = teamspeak_nickname(p.settings);
  std::string link = teamspeak::ts3server_link(target, nickname);
  if (!start_teamspeak_with_link(p, services, *radio.teamspeak, link)) return std::nullopt;
  target.password.reset();
  return teamspeak::ts3server_link(target, nickname);
}

teamspeak::RadioPluginStatus install_radio_plugins(const Prepared& p, const LaunchServices& services) {
  if (services.install_ts_plugin) return services.install_ts_plugin(p.settings, p.server);
  core::log_info_line("the radio plugins aren't part of this launcher build yet; TeamSpeak is left as it is");
  return {};
}

// Adds the editor mod and the bridge's address when the editor tools are on;
// gives the game's extra environment.
UiResult<Env> prepare_eden(AppState& state, Prepared& p, const LaunchServices& services) {
  const auto& bridge = state.eden();
  if (!bridge || !(p.settings.eden_bridge || p.settings.eden_reviews)) return Env{};
  bool other_tool = std::any_of(p.mods.folders.begin(), p.mods.folders.end(),
                                [](const fs::path& f) { return platform::is_existing_file(f / kOtherEdenExtension); });
  if (!other_tool) {
    if (services.install_eden_mod) {
      // Its folder goes into the -mod= list too: one holding ";" would split it.
      const std::string folder = (state.config_dir() / eden::kModFolder).string();
      if (auto problem = core::mod_list_problem(folder)) return core::ui_error_with_kind("setup", *problem);
      auto mod = services.install_eden_mod(state.config_dir());
      if (!mod) return core::ui_error(std::move(mod).error());
      p.mods.folders.push_back(std::move(*mod));
    } else {
      core::log_info_line("the Eden editor mod isn't part of this launcher build yet; starting without it");
    }
  }
  return Env{{"TAVRO_EDEN", std::to_string(bridge->port()) + ":" + bridge->token()}};
}

}  // namespace

LaunchServices default_launch_services() {
  LaunchServices s;
  s.report_steam_account = service::report_steam_account;
  s.install_eden_mod = eden::install_eden_mod;
  return s;
}

UiResult<LaunchReply> play(AppState& state, std::int64_t server_id, bool force, const LaunchServices& services) {
  TAVRO_TRY(Prepared p, prepare(state, server_id));
  auto args = build_arma_args(p.server, game_mod_list(p.mods.folders), p.settings.arma_profile, true,
                              game_options(p.settings.launch));
  auto game = battleye_launch(p.exe, p.server.battleye, std::move(args));
  if (!game) return core::ui_error(std::move(game).error());

  LaunchReply reply;
  reply.command_line = command_line(*game);
  if (!p.mods.missing.empty() && !force) {
    core::log_info_line("not joining server #" + std::to_string(server_id) +
                        ", mods missing: " + join_texts(p.mods.missing, ", "));
    reply.missing = std::move(p.mods.missing);
    return reply;
  }
  core::log_info_line("joining server #" + std::to_string(server_id) + " (" + p.server.name +
                      "): " + reply.command_line);
  auto radio = install_radio_plugins(p, services);
  reply.teamspeak = open_teamspeak(p, services, radio);
  if (services.report_steam_account) services.report_steam_account(state);
  auto started = start_game(p, services, std::move(*game), p.server.battleye, {});
  if (!started) return std::move(started).error();
  if (radio.radio) reply.radio = std::move(radio);
  return reply;
}

UiResult<LaunchReply> launch_offline(AppState& state, std::int64_t server_id, bool force,
                                     const LaunchServices& services) {
  TAVRO_TRY(Prepared p, prepare(state, server_id));
  TAVRO_TRY(Env env, prepare_eden(state, p, services));
  // BattlEye never guards an offline game.
  GameProgram game{p.exe, build_arma_args(p.server, game_mod_list(p.mods.folders), p.settings.arma_profile, false,
                                          game_options(p.settings.launch))};
  LaunchReply reply;
  reply.command_line = command_line(game);
  if (!p.mods.missing.empty() && !force) {
    core::log_info_line("not starting Arma for server #" + std::to_string(server_id) +
                        ", mods missing: " + join_texts(p.mods.missing, ", "));
    reply.missing = std::move(p.mods.missing);
    return reply;
  }
  core::log_info_line("starting Arma offline with server #" + std::to_string(server_id) +
                      "'s mods: " + reply.command_line);
  auto started = start_game(p, services, std::move(game), false, env);
  if (!started) return std::move(started).error();
  return reply;
}

}  // namespace tavro::game
