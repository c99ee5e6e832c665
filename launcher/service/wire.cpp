/*
 * Registers the service commands in the command table and fills the startup hooks with the
 * functions and the token store that the launcher's core calls through.
 */
#include "launcher/service/wire.h"

#include "launcher/service/commands.h"
#include "launcher/service/periodic_checks.h"
#include "launcher/service/token_stores.h"

namespace tavro::service {

void wire_service(core::StartupHooks& hooks, core::CommandTable& table) {
  register_service_commands(table);
  // A reference, so the assignments below land in the caller's hooks.
  core::AppDeps& deps = hooks.deps;
  deps.http_client = [] { return HttpClient::create(); };
  deps.get_servers = get_servers;
  // Without a configuration folder the launcher doesn't start at all.
  if (auto config = core::config_folder()) deps.tokens = std::make_shared<SystemTokenStore>(*config);
  deps.check_sessions = check_sessions;
  hooks.report_steam_account = [](const std::shared_ptr<core::AppState>& state) { report_steam_account(*state); };
}

}  // namespace tavro::service
