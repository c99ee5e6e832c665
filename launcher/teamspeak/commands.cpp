/*
 * Answers the page's TeamSpeak requests and hooks the integration into start-up. wire_teamspeak
 * picks the installer source, registers the handlers and then fills the start-up hooks. Account
 * commands get a signed-in client first and pass the service's answer through reply_of, which
 * turns it into JSON or a failure. The handlers for install and radio status carry their own copy
 * of the services, so tests can replace those.
 */
#include "launcher/teamspeak/commands.h"

#include <algorithm>
#include <cstdlib>

#include "launcher/core/app_state.h"
#include "launcher/service/account_requests.h"
#include "launcher/teamspeak/discovery.h"
#include "launcher/teamspeak/plugin_install.h"
#include "launcher/teamspeak/radio_transcripts.h"
#include "launcher/teamspeak/relay.h"

namespace tavro::teamspeak {

namespace fs = std::filesystem;
using core::AppState;
using core::Args;
using Reply = core::UiResult<json::Out>;

namespace {

// A service request's failure: a refused sign-in forgets the session first.
template <class T>
Reply reply_of(AppState& state, Result<T> r) {
  if (!r) return core::service_failure(state, std::move(r).error());
  // A request with no value to return answers null, since there is nothing for write_value to
  // take.
  if constexpr (std::is_void_v<T>)
    return json::Out(nullptr);
  else
    return json::write_value(*r);
}

Reply detect_teamspeak(AppState& state, const Args&) {
  core::Settings settings = state.current_settings();
  auto exe = find_teamspeak(teamspeak_install_dirs(settings.arma_exe));
  // Finding no client is a normal answer, null, not a failure.
  if (!exe) return json::Out(nullptr);
  // The page tells the chosen client from the found one by their paths: the
  // chosen file reached under another spelling (a link on the way, such as
  // Wine's drive links) is answered as the player chose it.
  std::error_code ec;
  // When the chosen file is gone or cannot be checked, the found path is the answer; the
  // error_code overload keeps such a failure from throwing.
  if (settings.teamspeak_exe && fs::equivalent(*exe, *settings.teamspeak_exe, ec) && !ec)
    return json::Out(*settings.teamspeak_exe);
  return json::Out(exe->string());
}

Reply ts_link_status(AppState& state, const Args&) {
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  return reply_of(state, service::get_ts_link(api));
}

Reply ts_online(AppState& state, const Args&) {
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  return reply_of(state, service::get_ts_online(api));
}

Reply ts_send_code(AppState& state, const Args& args) {
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  return reply_of(state, service::post_ts_link(api, args.get<std::int64_t>("clid")));
}

Reply ts_confirm_code(AppState& state, const Args& args) {
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  return reply_of(state, service::confirm_ts_link(api, args.get<std::string>("code")));
}

Reply ts_unlink(AppState& state, const Args&) {
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  return reply_of(state, service::delete_ts_link(api));
}

Reply set_radio_transcripts_body(AppState& state, const Args& args) {
  TAVRO_TRY(RadioTranscriptsStatus status, set_radio_transcripts(state, args.get<bool>("enabled")));
  return json::write_value(status);
}

}  // namespace

// Both lambdas copy `services`, as they run after this call has ended.
void register_teamspeak_commands(core::CommandTable& t, TeamspeakServices services) {
  t.set_body("install_teamspeak", [services](AppState& state, const Args&) -> Reply {
    TAVRO_TRY(auto done, install_teamspeak(state, services.installer, services.host, services.download));
    (void)done;
    return json::Out(nullptr);
  });
  t.set_body("detect_teamspeak", detect_teamspeak);
  t.set_body("radio_status", [services](AppState& state, const Args& args) -> Reply {
    TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
    auto server = core::find_server(state, api, args.get<std::int64_t>("serverId"));
    if (!server) return core::service_failure(state, std::move(server).error());
    // The image is asked for at each request, and the reply is what install_ts_plugin returns,
    // written as JSON.
    return json::write_value(install_ts_plugin(state.current_settings(), *server, services.own_plugin()));
  });
  t.set_body("set_radio_transcripts", set_radio_transcripts_body);
  t.set_body("ts_link_status", ts_link_status);
  t.set_body("ts_online", ts_online);
  t.set_body("ts_send_code", ts_send_code);
  t.set_body("ts_confirm_code", ts_confirm_code);
  t.set_body("ts_unlink", ts_unlink);
}

std::optional<InstallerSource> test_installer(const std::vector<std::string>& argv) {
  // The search starts after the program's name; the check for an empty argv keeps the start from
  // passing the end.
  bool driven = std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), "--automation") != argv.end() &&
                std::getenv("WEBKIT_INSPECTOR_SERVER");
  const char* given = std::getenv("TAVRO_TEAMSPEAK_INSTALLER");
  // Both the flag and WebKit's variable have to be there: TAVRO_TEAMSPEAK_INSTALLER on its own
  // changes nothing.
  if (!driven || !given) return std::nullopt;
  std::string_view text = given;
  auto blank = text.find(' ');
  // The first blank splits the text, so "A B C" gives "A" and "B C"; text without a blank yields
  // no source.
  if (blank == std::string_view::npos) return std::nullopt;
  return InstallerSource{std::string(text.substr(0, blank)), std::string(text.substr(blank + 1))};
}

void wire_teamspeak(core::StartupHooks& hooks, core::CommandTable& table) {
  TeamspeakServices services;
  // This has to come before the registration, which takes the services over; without a test
  // installer the default vendor_installer() stays.
  if (auto installer = test_installer(hooks.argv)) services.installer = std::move(*installer);
  register_teamspeak_commands(table, std::move(services));
  hooks.prepare_settings = renew_radio_plugin_key;
  hooks.radio_status_watcher = radio_status_watcher;
  hooks.deps.find_teamspeak = [](const core::Settings& settings) {
    return find_teamspeak(teamspeak_install_dirs(settings.arma_exe));
  };
  // This hook gets its settings from the caller and uses the built-in image, which is also the
  // default of own_plugin.
  hooks.deps.install_ts_plugin = [](const core::Settings& settings, const service::Server& server) {
    return install_ts_plugin(settings, server, radio_plugin_image());
  };
}

}  // namespace tavro::teamspeak
