#include "launcher/sync/sync_thread.h"

#include <algorithm>

#include "launcher/core/log.h"
#include "launcher/service/rest.h"
#include "launcher/sync/engine.h"
#include "launcher/sync/neighbours.h"
#include "launcher/sync/service_mods.h"

namespace tavro::sync {

namespace {

void store_learned_streams(core::AppState& state, const std::string& key, std::uint64_t streams) {
  Status saved = state.change_settings(
      [&](core::Settings& s) { s.learned_streams[key] = static_cast<std::uint8_t>(streams); });
  if (!saved) (void)core::ui_error(std::move(saved).error());
}

bool ended_unreached(const SyncProgress& record, const std::string& base_url) {
  auto unreached = [&](const std::optional<std::string>& error) {
    return error && service::says_unreached(*error, base_url);
  };
  return unreached(record.error) ||
         std::any_of(record.mods.begin(), record.mods.end(), [&](const ModProgress& m) { return unreached(m.error); });
}

}  // namespace

void run_sync_thread(core::SyncJob job, ModService& service, const SyncTiming& timing) {
  core::AppState& state = *job.state;
  auto emit_progress = [&](const SyncProgress& p) { (void)emit_sync_event(state.app(), "sync-progress", p); };
  Result<SyncProgress> outcome = [&]() -> Result<SyncProgress> {
    TAVRO_TRY(ListedServer listed, find_listed_server(state, job.api, job.server_id));
    job.context.listed_mod_folders = std::move(listed.mod_folders);
    SyncRun run{service, job.context, job.verify, job.streams, *job.control, timing};
    return sync_server(run, listed.server, emit_progress);
  }();
  state.clear_sync();
  // A sync that got no reply from the community has seen it gone: the
  // server list kept for a few seconds would say it is there (and the page
  // asks for the list at once when a sync ends so), so the next look asks it.
  if (outcome ? ended_unreached(*outcome, job.api.base_url)
              : service::says_unreached(outcome.error().to_string(), job.api.base_url))
    state.clear_servers_cache();
  if (!outcome) {
    Error e = std::move(outcome).error();
    if (e.is(Marker::unauthorized)) core::forget_token(state);
    core::UiError ui = core::ui_error(std::move(e));
    if (auto text = json::to_compact(ui)) state.app().emit("sync-error", std::move(*text));
    return;
  }
  const SyncProgress& final_record = *outcome;
  auto text = serialize_sync_progress(final_record);
  core::log_info_line("sync finished: " + (text ? *text : std::string()));
  if (final_record.streams_learned) store_learned_streams(state, job.streams_key, *final_record.streams_learned);
  if (text) state.app().emit("sync-finished", std::move(*text));
}

void sync_thread_main(core::SyncJob job) {
  // A cancel (a sign-out's too) ends a manifest request in flight.
  auto service = service_mods(job.api, [control = job.control] { return control->cancel.load(); });
  run_sync_thread(std::move(job), *service, SyncTiming{});
}

}  // namespace tavro::sync
