/*
 * Connects the sync to the launcher's core: two hooks are left in `hooks.deps`, and two command
 * bodies go into the table, their typed results turned into JSON.
 */
#include "launcher/sync/commands.h"

#include "launcher/sync/server_status.h"
#include "launcher/sync/service_mods.h"
#include "launcher/sync/speed_test.h"
#include "launcher/sync/sync_thread.h"

namespace tavro::sync {

namespace {

template <class T>
core::UiResult<json::Out> as_json(core::UiResult<T> r) {
  // An error goes back as it came; only a value is written as JSON.
  if (!r) return std::move(r).error();
  return json::write_value(*r);
}

}  // namespace

void wire_sync(core::StartupHooks& hooks, core::CommandTable& table) {
  hooks.deps.sync_thread_main = sync_thread_main;
  hooks.deps.mod_status = [](const service::ApiClient& api, const core::SyncContext& context,
                             const service::ServerMod& mod) -> Result<std::string> {
    // A failed look at the mod becomes the hook's own error; otherwise `status` alone is handed
    // on.
    TAVRO_TRY(ModStatus st, mod_status(*service_mods(api), context, mod));
    return st.status;
  };
  table.set_body("speed_test", [](core::AppState& state, const core::Args&) {
    return as_json(run_speed_test(state, real_speed_test_deps()));
  });
  table.set_body("server_status", [](core::AppState& state, const core::Args& args) {
    return as_json(server_status(state, args.get<std::int64_t>("serverId")));
  });
}

}  // namespace tavro::sync
