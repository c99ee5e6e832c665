// The one record through which the page follows a sync, and its publisher:
// "sync-progress" at the moments that matter, and at most every 150 ms in
// between.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "launcher/core/app_handle.h"
#include "launcher/sync/timing.h"

namespace tavro::sync {

enum class SyncPhase { checking, downloading, done, cancelled, failed };
enum class ModPhase { waiting, checking, queued, downloading, done, failed };

Status tavro_json_read(const json::Value& v, SyncPhase& out);
json::Out tavro_json_write(const SyncPhase& p);
Status tavro_json_read(const json::Value& v, ModPhase& out);
json::Out tavro_json_write(const ModPhase& p);

struct ModProgress {
  std::int64_t id = 0;
  std::string name;
  std::string folder;
  ModPhase phase = ModPhase::waiting;
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t removed = 0;
  std::optional<std::string> linked;  // a folder outside the mods folder holding the mod
  std::optional<std::string> error;
};
constexpr auto json_fields(const ModProgress*) {
  using namespace json;
  using M = ModProgress;
  return fields(required("id", &M::id), required("name", &M::name), required("folder", &M::folder),
                required("phase", &M::phase), required("files_total", &M::files_total),
                required("files_done", &M::files_done), required("bytes_total", &M::bytes_total),
                required("bytes_done", &M::bytes_done), required("removed", &M::removed),
                required("linked", &M::linked), required("error", &M::error));
}

struct SyncProgress {
  std::int64_t server_id = 0;
  SyncPhase phase = SyncPhase::checking;
  bool paused = false;
  bool verify = false;
  std::vector<ModProgress> mods;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::optional<std::string> current_file;
  std::vector<std::string> current_files;
  std::uint64_t streams = 1;
  std::optional<std::uint64_t> streams_learned;
  std::optional<std::string> error;
};
constexpr auto json_fields(const SyncProgress*) {
  using namespace json;
  using S = SyncProgress;
  return fields(required("server_id", &S::server_id), required("phase", &S::phase), required("paused", &S::paused),
                required("verify", &S::verify), required("mods", &S::mods),
                required("bytes_total", &S::bytes_total), required("bytes_done", &S::bytes_done),
                required("current_file", &S::current_file), required("current_files", &S::current_files),
                required("streams", &S::streams), required("streams_learned", &S::streams_learned),
                required("error", &S::error));
}

// The record's JSON text; fails only for a path that is not UTF-8.
Result<std::string> serialize_sync_progress(const SyncProgress& progress);

// Writes the record and sends it as `event`; a failure is for the caller to
// drop.
Status emit_sync_event(core::AppHandle& app, std::string_view event, const SyncProgress& progress);

// Moves a byte count by a signed delta, never below 0 or past the top.
std::uint64_t add_saturating(std::uint64_t value, std::int64_t delta);

// Refreshes the record's "paused" and totals and hands it to the sink.
class Publisher {
 public:
  using Sink = std::function<void(const SyncProgress&)>;
  Publisher(Sink sink, const std::atomic<bool>& paused, const SyncTiming& timing)
      : sink_(std::move(sink)), paused_(paused), timing_(timing) {}

  void publish(SyncProgress& progress);
  // Publishes only when 150 ms have passed since the last publish.
  void publish_throttled(SyncProgress& progress);

 private:
  Sink sink_;
  const std::atomic<bool>& paused_;
  const SyncTiming& timing_;
  std::optional<Clock::time_point> last_;
};

inline constexpr milliseconds kPublishEvery{150};

}  // namespace tavro::sync
