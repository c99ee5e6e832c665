// A sync of one server's downloadable mods: the quick check, the manifests,
// the comparison of each folder, then the downloads on a tuned number of
// streams, with every step reported through the progress record.
#pragma once

#include <optional>
#include <vector>

#include "launcher/core/sync_job.h"
#include "launcher/service/server_records.h"
#include "launcher/sync/compare.h"
#include "launcher/sync/download.h"
#include "launcher/sync/mod_service.h"
#include "launcher/sync/progress.h"
#include "launcher/sync/tuner.h"

namespace tavro::sync {

// What one sync works with besides its progress record.
struct SyncRun {
  ModService& service;
  const core::SyncContext& context;
  bool verify = false;
  StreamMode mode;
  const core::SyncControl& flags;
  const SyncTiming& timing;
  FlushSteps flush = {};  // tests only
};

// The work left for one mod after its check.
struct ModPlan {
  Manifest manifest;
  ComparePlan plan;
  std::uint64_t pending = 0;  // downloads not yet finished
  bool incomplete = false;    // the mod failed or the sync was cut short
  bool finished = false;
};

// Runs the whole sync of `server` and gives its final record; the only error
// it returns is Unauthorized (every other ends up in the record).
Result<SyncProgress> sync_server(const SyncRun& run, const service::Server& server, Publisher::Sink sink);

// The check and download phases over `mods`.
Status run_sync(const SyncRun& run, const std::vector<service::ServerMod>& mods, SyncProgress& progress,
                Publisher& publisher);

// The download phase: queues the plans' files, downloads them, removes what
// no longer belongs and writes each finished folder's cache. Ends with
// Cancelled or Unauthorized when the sync was cut short.
Status download_phase(const SyncRun& run, std::vector<std::optional<ModPlan>>& plans, SyncProgress& progress,
                      Publisher& publisher);

// Completes one mod: removes its unknown files (unless incomplete) and
// writes its sync cache.
void finish_mod(SyncProgress& progress, std::size_t mod_index, ModPlan& plan, Publisher& publisher);
void fail_mod(std::vector<ModProgress>& mods, std::size_t mod_index, ModPlan& plan, const Error& error);

// Whether `folder` lies inside `dir`, compared level by level.
bool lies_inside(const fs::path& folder, const fs::path& dir);

}  // namespace tavro::sync
