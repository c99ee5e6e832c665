// Measures how fast the community's mod files download with a growing number
// of parallel streams and remembers the best count for later syncs. The
// bytes are counted and dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "launcher/core/app_state.h"
#include "launcher/sync/mod_service.h"
#include "launcher/sync/timing.h"

namespace tavro::sync {

struct SpeedTestFile {
  std::int64_t mod_id = 0;
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const SpeedTestFile&) const = default;
};

struct SpeedTestResult {
  std::uint64_t streams = 0;
  double rate = 0;  // bytes per second
};
constexpr auto json_fields(const SpeedTestResult*) {
  using namespace json;
  return fields(required("streams", &SpeedTestResult::streams), required("rate", &SpeedTestResult::rate));
}

struct SpeedTestReply {
  bool measured = false;  // false: no file was big enough ("no_files")
  std::uint64_t best_streams = 0;
  std::vector<SpeedTestResult> windows;
};
json::Out tavro_json_write(const SpeedTestReply& reply);

inline constexpr std::uint64_t kSpeedTestMinSize = 8 * 1024 * 1024;
inline constexpr milliseconds kSpeedTestWindow{3000};

// Up to 8 of the largest files (at least `min_size` bytes) of the 10 largest
// downloadable mods the servers list.
Result<std::vector<SpeedTestFile>> pick_speed_test_files(
    ModService& service, const std::function<Result<service::ServersResp>()>& get_servers, std::uint64_t min_size);

// Downloads `files` over `streams` parallel streams for `window` and gives the
// bytes per second; Cancelled once `cancel` is set.
Result<double> measure_download_rate(ModService& service, const std::vector<SpeedTestFile>& files,
                                     std::uint64_t streams, milliseconds window, const std::atomic<bool>& cancel,
                                     const SyncTiming& timing);

struct SpeedTestDeps {
  std::function<std::unique_ptr<ModService>(const service::ApiClient&)> service;
  // One measuring window with the given number of streams.
  std::function<Result<double>(ModService&, const std::vector<SpeedTestFile>&, std::uint64_t streams,
                               const std::atomic<bool>& cancel)>
      measure;
};
// The service client's requests and three-second windows.
SpeedTestDeps real_speed_test_deps();

// The body of the speed_test command.
core::UiResult<SpeedTestReply> run_speed_test(core::AppState& state, const SpeedTestDeps& deps);

}  // namespace tavro::sync
