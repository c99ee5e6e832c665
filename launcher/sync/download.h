// One mod file from the service to its place, through a partial file beside
// it that survives failures, pauses and restarts, so a download continues
// where it stopped. Only content whose SHA-256 matches the manifest replaces
// the target.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "launcher/sync/mod_service.h"
#include "launcher/sync/timing.h"

namespace tavro::sync {

inline constexpr int kDownloadRetries = 3;

// Receives signed byte deltas; their sum is what counts as downloaded.
using ProgressCallback = std::function<void(std::int64_t delta)>;

struct DownloadFlags {
  const std::atomic<bool>& cancel;
  const std::atomic<bool>& paused;
};

// Brings `file` to its place below the mod's folder `folder` (its path is
// one the safe join accepted). No link below `folder` is followed on the way.
Status download_file(ModService& service, std::int64_t mod_id, const ManifestFile& file, const fs::path& folder,
                     DownloadFlags flags, const ProgressCallback& progress, const SyncTiming& timing);

}  // namespace tavro::sync
