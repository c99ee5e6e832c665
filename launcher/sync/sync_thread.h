// The mod sync's thread: finds the server, runs its sync and delivers the
// final event.
#pragma once

#include "launcher/core/sync_job.h"
#include "launcher/sync/mod_service.h"
#include "launcher/sync/timing.h"

namespace tavro::sync {

// The body start_sync runs on the sync thread, with the service client's
// requests.
void sync_thread_main(core::SyncJob job);

// The same with the service and the clock given.
void run_sync_thread(core::SyncJob job, ModService& service, const SyncTiming& timing);

}  // namespace tavro::sync
