#include "radio_plugin/src/capture.h"

#include <utility>

namespace tavro::radio {

static_assert(kRingSamples < (std::size_t{1} << 32), "chunk starts are 32-bit");

CaptureRing::CaptureRing() = default;
CaptureRing::~CaptureRing() = default;

std::size_t CaptureRing::storage_bytes() { return sizeof(Ring); }

void CaptureRing::Ring::drop_oldest() {
  const Chunk& c = chunks[first_chunk];
  first_sample = (first_sample + c.count) % kRingSamples;
  sample_count -= c.count;
  first_chunk = (first_chunk + 1) % kRingChunks;
  --chunk_count;
}

void CaptureRing::Ring::push(std::uint64_t t, const std::int16_t* in, std::uint64_t total, std::size_t stride) {
  // A clock that stepped back a little keeps what was captured: chunks are
  // cut by their time in capture order, and the fixed room bounds the ring
  // whatever their order. One that stepped back further than the window
  // dates everything held beyond the window of the new time: start again.
  if (chunk_count > 0 && t + kWindowMs < chunk(chunk_count - 1).t) clear();

  // The first channel of every frame, then every three of those samples
  // averaged into one (48 kHz to 16 kHz; a last group of one or two too).
  const std::uint64_t taken = total == 0 ? 0 : (total - 1) / stride + 1;
  std::uint64_t groups = (taken + 2) / 3;
  std::uint64_t skip = 0;
  if (groups > kRingSamples) {  // a frame longer than the ring keeps its end
    skip = groups - kRingSamples;
    groups = kRingSamples;
  }
  const auto count = static_cast<std::size_t>(groups);
  while (chunk_count > 0 && (sample_count + count > kRingSamples || chunk_count == kRingChunks)) drop_oldest();

  const std::size_t start = (first_sample + sample_count) % kRingSamples;
  std::size_t at = start;
  for (std::uint64_t g = skip; g < skip + groups; ++g) {
    const std::uint64_t first = g * 3;
    const std::uint64_t n = taken - first < 3 ? taken - first : 3;
    std::int32_t sum = 0;
    for (std::uint64_t k = 0; k < n; ++k) sum += in[(first + k) * stride];
    samples[at] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(n));  // truncates toward zero
    if (++at == kRingSamples) at = 0;
  }
  chunks[(first_chunk + chunk_count) % kRingChunks] = Chunk{t, static_cast<std::uint32_t>(start),
                                                            static_cast<std::uint32_t>(count)};
  ++chunk_count;
  sample_count += count;

  // Keep the last 15 seconds, measured from this frame; only the front is
  // looked at.
  const std::uint64_t cutoff = t >= kWindowMs ? t - kWindowMs : 0;
  while (chunk_count > 0 && chunk(0).t < cutoff) drop_oldest();
}

void CaptureRing::on_captured_voice(std::uint64_t t, const std::int16_t* samples, std::uint64_t total,
                                    int channels, std::uint32_t edited) {
  if (armed_at(t)) {
    if ((edited & 2) == 0) return;  // the client won't transmit this frame
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock || !ring_) return;  // busy: the frame is dropped
    ring_->push(t, samples, total, channels > 0 ? static_cast<std::size_t>(channels) : 1);
  } else {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (lock && ring_) ring_->clear();
  }
}

// The deadline and the ring change together under the capture lock: a
// disarm that ran between the two would leave the capture armed with
// nowhere to keep the voice.
void CaptureRing::arm_until(std::uint64_t deadline_ms) {
  std::unique_ptr<Ring> fresh;  // freed, when not taken, after the lock
  std::unique_lock lock(lock_);
  if (deadline_ms != 0 && !ring_) {
    lock.unlock();
    fresh = std::make_unique<Ring>();  // reserved off the lock, which the audio thread tries
    lock.lock();
    if (!ring_) ring_ = std::move(fresh);
  }
  armed_until_.store(deadline_ms, std::memory_order_release);
}

void CaptureRing::disarm() {
  armed_until_.store(0, std::memory_order_release);  // frames from now on count as disarmed
  std::unique_ptr<Ring> gone;
  {
    std::lock_guard lock(lock_);
    armed_until_.store(0, std::memory_order_release);  // again: an arming that came in between is undone whole
    gone = std::move(ring_);
  }
}

CallCut CaptureRing::cut(std::uint64_t from_ms, std::uint64_t to_ms) {
  CallCut out;
  out.samples.reserve(kRingSamples);  // before the lock: the audio thread waits on nothing
  std::lock_guard lock(lock_);
  if (!ring_) return out;
  const Ring& r = *ring_;
  for (std::size_t i = 0; i < r.chunk_count; ++i) {
    const Chunk& c = r.chunk(i);
    if (c.t < from_ms || c.t > to_ms) continue;
    ++out.chunks;
    for (std::size_t k = 0, at = c.start; k < c.count; ++k) {
      out.samples.push_back(r.samples[at]);
      if (++at == kRingSamples) at = 0;
    }
  }
  return out;
}

std::uint64_t CaptureRing::buffered_ms() {
  std::lock_guard lock(lock_);
  return ring_ ? static_cast<std::uint64_t>(ring_->sample_count) * 1000 / 16000 : 0;
}

bool CaptureRing::holds_voice() {
  std::lock_guard lock(lock_);
  return ring_ && ring_->chunk_count > 0;
}

bool CaptureRing::has_storage() {
  std::lock_guard lock(lock_);
  return ring_ != nullptr;
}

bool CaptureRing::launcher_recently_active(std::uint64_t now_ms) const {
  const std::uint64_t last = last_contact_.load(std::memory_order_acquire);
  const std::uint64_t since = now_ms > last ? now_ms - last : 0;
  return since < kLauncherActiveMs;
}

}  // namespace tavro::radio
