/*
 * Turns sync progress records into JSON events and limits how often they go out. Publisher
 * recomputes a record's totals from its mods, copies in the shared pause flag and passes the
 * record to its sink, while emit_sync_event serializes a record and sends the text to the app.
 * Phases travel as words, and byte sums clamp instead of wrapping.
 */
#include "launcher/sync/progress.h"

#include <array>
#include <limits>
#include <string_view>

namespace tavro::sync {

namespace {

// Indexed by enum value, so the order here must match SyncPhase.
constexpr std::array<std::string_view, 5> kSyncPhases = {"checking", "downloading", "done", "cancelled", "failed"};
constexpr std::array<std::string_view, 6> kModPhases = {"waiting", "checking", "queued",
                                                        "downloading", "done", "failed"};

template <class E, std::size_t N>
Status read_phase(const json::Value& v, E& out, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return json::invalid_type(v, "a phase");
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v.as_string()) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return json::invalid_value(v, "a phase");
}

}  // namespace

Status tavro_json_read(const json::Value& v, SyncPhase& out) { return read_phase(v, out, kSyncPhases); }
json::Out tavro_json_write(const SyncPhase& p) { return json::Out(kSyncPhases[static_cast<std::size_t>(p)]); }
Status tavro_json_read(const json::Value& v, ModPhase& out) { return read_phase(v, out, kModPhases); }
json::Out tavro_json_write(const ModPhase& p) { return json::Out(kModPhases[static_cast<std::size_t>(p)]); }

Result<std::string> serialize_sync_progress(const SyncProgress& progress) { return json::to_compact(progress); }

Status emit_sync_event(core::AppHandle& app, std::string_view event, const SyncProgress& progress) {
  TAVRO_TRY(std::string text, serialize_sync_progress(progress));
  app.emit(event, std::move(text));
  return {};
}

namespace {
std::uint64_t plus_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above a, because a + b itself could wrap.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

std::uint64_t add_saturating(std::uint64_t value, std::int64_t delta) {
  if (delta >= 0) return plus_saturating(value, static_cast<std::uint64_t>(delta));
  // Negating the lowest int64 directly would overflow, so one is added first and restored after
  // the cast: -5 gives 4, then 5.
  auto down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
  return down >= value ? 0 : value - down;
}

void Publisher::publish(SyncProgress& progress) {
  // The interval counts from when the record was taken: a receiver that is
  // slow to take it (or a clock that moves meanwhile) must not push the next
  // record back by its own time.
  last_ = timing_.now();
  progress.paused = paused_.load(std::memory_order_relaxed);
  std::uint64_t total = 0, done = 0;
  for (const ModProgress& m : progress.mods) {
    total = plus_saturating(total, m.bytes_total);
    done = plus_saturating(done, m.bytes_done);
  }
  // Overwrites whatever totals the caller had set.
  progress.bytes_total = total;
  progress.bytes_done = done;
  if (sink_) sink_(progress);
}

void Publisher::publish_throttled(SyncProgress& progress) {
  // The first call passes because last_ is still empty. A skipped record is not kept for later, so
  // a final state needs publish().
  if (last_ && timing_.now() - *last_ < kPublishEvery) return;
  publish(progress);
}

}  // namespace tavro::sync
