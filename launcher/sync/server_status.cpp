/*
 * Answers what a sync of one server would find, reading the mod folders and their caches and
 * writing nothing to them. server_status looks up the listed server, has its downloadable mods
 * checked in parallel when a mods folder is set, then walks the server's full mod list and joins
 * each entry with its outcome. A single failed check becomes that mod's "error", while a refused
 * sign-in fails the whole reply. Creator DLCs are looked up last, beside the game's executable.
 */
#include "launcher/sync/server_status.h"

#include <map>

#include "launcher/core/programs.h"
#include "launcher/game/mod_dirs.h"
#include "launcher/platform/files.h"
#include "launcher/service/rest.h"
#include "launcher/sync/linked.h"
#include "launcher/sync/pool.h"
#include "launcher/sync/service_mods.h"

namespace tavro::sync {

namespace {
constexpr std::size_t kCheckThreads = 6;
}  // namespace

bool is_real_dir(const fs::path& p) { return platform::is_existing_dir(p); }

// Goes from the cheapest proof to the dearest: a folder already proven current needs no request,
// then the manifest is fetched and a linked folder is tried, and last the files are compared by
// cache. The first match returns with files and bytes at 0.
Result<ModStatus> mod_status(ModService& service, const core::SyncContext& context, const service::ServerMod& mod,
                             const Neighbours& neighbours) {
  ModStatus st;
  st.id = mod.id;
  if (auto current = up_to_date_folder(context, mod)) {
    st.status = "ok";
    st.path = current->native();
    return st;
  }
  TAVRO_TRY(Manifest manifest, service.get_manifest(mod.id));
  // The comparing functions take a cancel flag; a status check has no cancel, so this one stays
  // false.
  const std::atomic<bool> never{false};
  TAVRO_TRY(std::optional<fs::path> linked,
            linked_mod_folder(context, manifest, CompareMode::cache_only, never, nullptr));
  if (linked) {
    st.status = "ok";
    st.path = linked->native();
    return st;
  }
  TAVRO_TRY(ComparePlan plan, compare_files(context.mods_dir, manifest, CompareMode::cache_only,
                                            context.remove_unknown_files, never, nullptr, neighbours));
  st.path = plan.folder.native();
  // Unknown files alone also make an "update": nothing is to be fetched, so files and bytes stay
  // 0, yet a sync would still change the folder.
  if (plan.fetch.empty() && plan.unknown.empty()) {
    st.status = "ok";
  } else {
    // Whether the folder exists separates the two: two files of 10 and 20 bytes to fetch give
    // "missing" with 30 bytes if it is absent, "update" with the same 30 if it is there.
    auto own = safe_join_mod_folder(context.mods_dir, mod.folder);
    st.status = own && is_real_dir(*own) ? "update" : "missing";
  }
  st.files = plan.fetch.size();
  for (const ManifestFile* f : plan.fetch) st.bytes += f->size;
  return st;
}

std::vector<Result<ModStatus>> check_mods(ModService& service, const core::SyncContext& context,
                                          const std::vector<service::ServerMod>& mods) {
  SyncFolders folders(context.mods_dir, context.listed_mod_folders);
  // Every mod is added before the pool starts, because each check asks how its folder lies to
  // those of all the others.
  for (const auto& m : mods) folders.add_mod(m.id, m.name, m.folder);
  // Each worker fills its own slot, so no lock is needed and the order of `mods` is kept. The
  // slots are optional so that they can start empty; the loop after the pool relies on each having
  // been filled.
  std::vector<std::optional<Result<ModStatus>>> outcomes(mods.size());
  run_pool(mods.size(), kCheckThreads, [&](std::size_t i) {
    // A shared folder is settled before any request for the mod's manifest.
    if (auto shared = folders.shared_folder(i)) {
      outcomes[i].emplace(std::move(*shared));
      return;
    }
    Neighbours neighbours;
    if (auto folder = safe_join_mod_folder(context.mods_dir, mods[i].folder))
      neighbours = folders.neighbours(i, *folder);
    outcomes[i].emplace(mod_status(service, context, mods[i], neighbours));
  });
  std::vector<Result<ModStatus>> out;
  out.reserve(mods.size());
  for (auto& o : outcomes) out.push_back(std::move(*o));
  return out;
}

core::UiResult<ServerStatus> server_status(core::AppState& state, std::int64_t server_id) {
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  auto found = find_listed_server(state, api, server_id);
  if (!found) return core::service_failure(state, std::move(found).error());
  const service::Server& server = found->server;
  core::Settings settings = state.current_settings();
  auto workshop = state.deps().steam_workshop_dirs ? state.deps().steam_workshop_dirs() : std::vector<fs::path>{};
  std::vector<fs::path> search = core::extra_mod_dirs(settings.linked_mod_dirs, workshop);

  std::vector<service::ServerMod> downloadable;
  for (const auto& m : server.mods)
    if (m.downloadable) downloadable.push_back(m);
  // One outcome per mod id; of a repeated id the later listing's is kept and
  // handed to the first listing only.
  std::map<std::int64_t, Result<ModStatus>> table;
  std::optional<fs::path> mods_dir;
  if (settings.mods_dir) {
    mods_dir = fs::path(*settings.mods_dir);
    // Moves just the folder list out of `found`; `server` still refers into it and is read until
    // the end.
    core::SyncContext context{*mods_dir, search, settings.remove_unknown_files, std::move(found->mod_folders)};
    auto service = service_mods(api);
    auto outcomes = check_mods(*service, context, downloadable);
    for (std::size_t i = 0; i < downloadable.size(); ++i)
      table.insert_or_assign(downloadable[i].id, std::move(outcomes[i]));
  }

  ServerStatus reply;
  reply.server_id = server_id;
  bool unreached = false;
  for (const service::ServerMod& mod : server.mods) {
    ModStatus st;
    st.id = mod.id;
    auto folder = game::resolve_mod_dir(mods_dir, search, mod.id, mod.folder);
    if (folder) st.path = folder->native();
    // A mod that isn't downloadable was not checked, so its status rests on whether a folder was
    // found.
    auto it = mod.downloadable ? table.find(mod.id) : table.end();
    if (!mod.downloadable) {
      st.status = folder ? "ok" : "workshop";
    } else if (it == table.end()) {
      // Reached without a mods folder, or when an earlier listing of the same id has taken the
      // outcome.
      st.status = "unknown";
    } else if (!it->second) {
      const Error& e = it->second.error();
      // The sign-in concerns all mods, so the command fails as a whole instead of marking one mod.
      if (e.is(Marker::unauthorized)) return core::service_failure(state, e);
      st.status = "error";
      st.error = e.to_string();
      unreached = unreached || service::says_unreached(*st.error, api.base_url);
    } else {
      st = std::move(it->second).value();
    }
    if (it != table.end()) table.erase(it);
    reply.mods.push_back(std::move(st));
  }
  // A mod check that got no reply has seen the community gone: the server
  // list kept for a few seconds no longer says it is there.
  if (unreached) state.clear_servers_cache();

  std::optional<fs::path> game_dir;
  // A bare file name such as "arma3.exe" has no parent folder; `installed` then stays null, which
  // means not looked, as opposed to false.
  if (settings.arma_exe && fs::path(*settings.arma_exe).has_parent_path())
    game_dir = fs::path(*settings.arma_exe).parent_path();
  for (const service::Dlc& dlc : server.creator_dlcs) {
    DlcStatus d{dlc.folder, dlc.name, dlc.app_id, std::nullopt};
    if (game_dir) {
      auto place = safe_join_mod_folder(*game_dir, dlc.folder);
      d.installed = place && is_real_dir(*place);
    }
    reply.dlcs.push_back(std::move(d));
  }
  return reply;
}

}  // namespace tavro::sync
