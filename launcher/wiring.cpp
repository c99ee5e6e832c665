/*
 * Passes one set of hooks and one command table through each subsystem's wiring function in turn.
 * Both are filled in place through references, so this has to run before the hooks are moved into
 * the application's set-up.
 */
#include "launcher/wiring.h"

#include "launcher/core/local_commands.h"
#include "launcher/core/log_upload.h"
#include "launcher/eden/wire.h"
#include "launcher/game/game_commands.h"
#include "launcher/platform/process.h"
#include "launcher/service/wire.h"
#include "launcher/shell/link_scheme.h"
#include "launcher/sync/commands.h"
#include "launcher/update/wire.h"

namespace tavro {

void wire_launcher(core::StartupHooks& hooks, core::CommandTable& table) {
  core::register_local_commands(table);
  core::wire_log_upload(hooks);
  hooks.deps.open = platform::open_with_system;
  service::wire_service(hooks, table);
  game::wire_game(hooks, table);
  shell::wire_link_scheme(hooks);
  sync::wire_sync(hooks, table);
  eden::wire_eden(hooks, table);
  update::wire_update(hooks, table);
}

}  // namespace tavro
