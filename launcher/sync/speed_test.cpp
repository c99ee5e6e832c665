/*
 * Finds the number of parallel downloads that suits a community. run_speed_test picks large files,
 * measures one window after another with the stream count its tuner proposes, and saves the best
 * count under the community's address. Within a window each stream has a thread of its own, and
 * all share a byte counter and a stop mark. An error in picking or measuring ends the test with
 * nothing saved.
 */
#include "launcher/sync/speed_test.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "launcher/core/errors.h"
#include "launcher/platform/files.h"
#include "launcher/sync/service_mods.h"
#include "launcher/sync/tuner.h"

namespace tavro::sync {

namespace {

constexpr std::size_t kMaxFiles = 8;
constexpr std::size_t kMaxMods = 10;
constexpr std::size_t kMaxWindows = 8;
constexpr milliseconds kWindowPoll{20};

// Shared by the threads of one window. The counters are atomic; `errors` needs its lock while
// streams run and is read without it once they are joined.
struct Window {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> ended{0};  // streams that have returned
  std::mutex errors_lock;
  std::vector<Error> errors;

  void failed(Error e) {
    std::lock_guard g(errors_lock);
    errors.push_back(std::move(e));
  }
};

// One stream: goes through the files from its own index on, again and
// again, counting the bytes until the window's stop mark is set.
void speed_test_stream(ModService& service, const std::vector<SpeedTestFile>& files, std::size_t index,
                       Window& w) {
  // Relaxed order is enough, as the mark just says to stop and no other data is read on the
  // strength of it.
  StopCheck stop = [&] { return w.stop.load(std::memory_order_relaxed); };
  for (std::size_t k = 0;; ++k) {
    if (stop()) return;
    // Starting at its own index spreads the streams: with 3 files, stream 1 takes 1, 2, 0, 1 and
    // so on, and stream 3 starts at file 0 again.
    const SpeedTestFile& file = files[(index + k) % files.size()];
    auto reply = service.download_mod_file(file.mod_id, file.path, 0, stop);
    if (!reply) {
      // A request cut short by the window's end is no failure of the download.
      if (!stop()) w.failed(std::move(reply).error());
      return;
    }
    if (Status ok = (*reply)->check("a mod file"); !ok) {
      w.failed(std::move(ok).error());
      return;
    }
    Status read = (*reply)->receive(
        [&](std::string_view piece) {
          w.bytes.fetch_add(piece.size(), std::memory_order_relaxed);
          return !stop();
        },
        stop);
    // Asked before `read` is looked at, since a transfer ended by the stop mark may come back as
    // an error.
    if (stop()) return;
    if (!read) {
      w.failed(std::move(read).error());
      return;
    }
  }
}

std::string whole_seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", s);
  return text;
}

}  // namespace

// Without a measurement the object holds just its kind; the stream count and windows are left out
// instead of being written as zeros.
json::Out tavro_json_write(const SpeedTestReply& reply) {
  json::Out o = json::Out::object();
  if (!reply.measured) {
    o["kind"] = "no_files";
    return o;
  }
  o["kind"] = "measured";
  o["best_streams"] = reply.best_streams;
  o["windows"] = json::write_value(reply.windows);
  return o;
}

Result<std::vector<SpeedTestFile>> pick_speed_test_files(
    ModService& service, const std::function<Result<service::ServersResp>()>& get_servers, std::uint64_t min_size) {
  TAVRO_TRY(service::ServersResp servers, get_servers());
  std::vector<service::ServerMod> mods;
  std::set<std::int64_t> seen;
  // A mod listed by several servers is taken once, at its first listing.
  for (const auto& server : servers.servers)
    for (const auto& mod : server.mods)
      if (mod.downloadable && seen.insert(mod.id).second) mods.push_back(mod);
  std::stable_sort(mods.begin(), mods.end(), [](const auto& a, const auto& b) { return a.size > b.size; });

  std::vector<SpeedTestFile> files;
  for (std::size_t i = 0; i < mods.size() && i < kMaxMods; ++i) {
    TAVRO_TRY(Manifest manifest, service.get_manifest(mods[i].id));
    for (const ManifestFile& f : manifest.files)
      if (f.size >= min_size) files.push_back(SpeedTestFile{mods[i].id, f.path, f.size});
    // Stops asking for manifests once there are enough files: if the largest mod has 5 that
    // qualify and the second 4, the third is not asked for. The 9 are then sorted and cut to 8.
    if (files.size() >= kMaxFiles) break;
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
  if (files.size() > kMaxFiles) files.resize(kMaxFiles);
  return files;
}

Result<double> measure_download_rate(ModService& service, const std::vector<SpeedTestFile>& files,
                                     std::uint64_t streams, milliseconds window, const std::atomic<bool>& cancel,
                                     const SyncTiming& timing) {
  Window w;
  Clock::time_point start = timing.now();
  {
    // A stream whose thread the system can't make is not measured: the
    // test measures the others, or says why when there are none.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < streams; ++i) {
      try {
        threads.emplace_back([&, i] {
          speed_test_stream(service, files, i, w);
          w.ended.fetch_add(1);
        });
      } catch (const std::system_error& e) {
        // Returning is fine here because no thread runs yet. If at least one was made, the window
        // goes on with those.
        if (threads.empty())
          return Error("couldn't start the speed test's downloads", Error(platform::os_error_text(e.code().value())));
        break;
      }
    }
    // From here on the count is of streams that really run; otherwise the wait and the error check
    // below would expect streams that don't exist.
    streams = threads.size();
    // Once every stream has failed there is nothing left to measure.
    while (timing.now() - start < window && !cancel.load() && w.ended.load() < streams) timing.wait(kWindowPoll);
    // Must come before the block ends: the jthread destructors wait for the streams, which go on
    // until they see this mark or fail.
    w.stop.store(true);
  }
  if (cancel.load()) return core::cancelled();
  // A stream records at most one error and then ends, so this holds when all have failed. If 1 of
  // 4 fails, the rate of the rest still counts.
  if (w.errors.size() >= streams) return w.errors.front();
  // The clock is read after the streams have ended, so bytes that arrive while they wind down are
  // matched by their time: 30,000,000 bytes in 3 s give 10,000,000 per second.
  double seconds = std::chrono::duration<double>(timing.now() - start).count();
  std::uint64_t bytes = w.bytes.load();
  if (bytes == 0) return Error("nothing downloaded in " + whole_seconds(seconds) + " s");
  return static_cast<double>(bytes) / seconds;
}

SpeedTestDeps real_speed_test_deps() {
  return SpeedTestDeps{
      [](const service::ApiClient& api) { return service_mods(api); },
      [](ModService& service, const std::vector<SpeedTestFile>& files, std::uint64_t streams,
         const std::atomic<bool>& cancel) {
        return measure_download_rate(service, files, streams, kSpeedTestWindow, cancel, SyncTiming{});
      }};
}

core::UiResult<SpeedTestReply> run_speed_test(core::AppState& state, const SpeedTestDeps& deps) {
  if (state.syncing()) return core::ui_error_with_kind("error", "wait for the mod sync to finish first");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (!state.try_start_speed_test(cancel)) return core::ui_error_with_kind("error", "a speed test is already running");
  // Frees the slot on every way out. It is made after the start has succeeded, so a refused second
  // test does not clear the slot of the running one.
  struct Slot {
    core::AppState& state;
    ~Slot() { state.clear_speed_test(); }
  } slot{state};

  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  auto service = deps.service(api);
  auto files = pick_speed_test_files(*service, [&] { return state.deps().get_servers(api); }, kSpeedTestMinSize);
  if (!files) return core::service_failure(state, std::move(files).error());
  // No file is big enough: the default reply has `measured` false, and the saved stream count is
  // left as it was.
  if (files->empty()) return SpeedTestReply{};

  SpeedTestReply reply;
  reply.measured = true;
  StreamTuner tuner(StreamMode{StreamMode::Kind::automatic, 0});
  for (std::size_t i = 0; i < kMaxWindows; ++i) {
    std::uint64_t n = tuner.current();
    auto rate = deps.measure(*service, *files, n, *cancel);
    if (!rate) return core::service_failure(state, std::move(rate).error());
    SpeedTestResult window{n, *rate};
    if (auto text = json::to_compact(window)) state.app().emit("speedtest-progress", std::move(*text));
    reply.windows.push_back(window);
    // Ends once the tuner proposes no more streams than were just measured; kMaxWindows bounds the
    // loop if it keeps going up.
    if (tuner.tune(*rate) <= n) break;
  }
  // Falls back to the tuner's best count so far if it has not settled on one, as can happen when
  // the windows run out.
  reply.best_streams = tuner.learned().value_or(tuner.best());
  Status saved = state.change_settings(
      [&](core::Settings& s) { s.learned_streams[api.base_url] = static_cast<std::uint8_t>(reply.best_streams); });
  if (!saved) return core::ui_error(std::move(saved).error());
  return reply;
}

}  // namespace tavro::sync
