// The voice capture ring: while a client has armed it, the last 15 seconds
// of the voice the player transmits, reduced to 16 kHz mono 16-bit, in
// memory and nowhere else.
//
// TeamSpeak's audio thread hands every captured frame to on_captured_voice.
// That thread never waits: it only tries the capture lock, allocates
// nothing, frees nothing and makes no system call. The ring's memory is
// reserved when the capture is armed and released when it is disarmed,
// both off the audio thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "radio_plugin/clip/records.h"

namespace tavro::radio {

// How far back the ring keeps voice, and the most that fits it.
inline constexpr std::uint64_t kWindowMs = 15000;
inline constexpr std::size_t kRingSamples = 256000;  // 16 s at 16 kHz
inline constexpr std::size_t kRingChunks = 3072;     // 15 s of 5 ms frames
// A launcher that sent a line this recently drives the capture.
inline constexpr std::uint64_t kLauncherActiveMs = 10000;

// The interface through which direct mode drives the capture.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // Armed until this wall-clock time (absolute milliseconds, no limit).
  virtual void arm_until(std::uint64_t deadline_ms) = 0;
  virtual void disarm() = 0;
  // The samples of every chunk captured from `from` to `to`, both included.
  virtual CallCut cut(std::uint64_t from_ms, std::uint64_t to_ms) = 0;
};

class CaptureRing final : public CaptureControl {
 public:
  CaptureRing();
  ~CaptureRing() override;

  // The capture hook, on the audio thread: `total` interleaved samples of
  // `channels` channels captured at `t`; bit value 2 of `edited` says the
  // client transmits the frame.
  void on_captured_voice(std::uint64_t t, const std::int16_t* samples, std::uint64_t total, int channels,
                         std::uint32_t edited);

  void arm_until(std::uint64_t deadline_ms) override;
  void disarm() override;
  CallCut cut(std::uint64_t from_ms, std::uint64_t to_ms) override;

  bool armed_at(std::uint64_t now_ms) const { return now_ms < armed_until_.load(std::memory_order_acquire); }
  std::uint64_t armed_until() const { return armed_until_.load(std::memory_order_acquire); }
  // Milliseconds of voice held (samples × 1000 ÷ 16 000); waits for the lock.
  std::uint64_t buffered_ms();
  // Whether any voice is held, and whether the ring's memory is reserved.
  bool holds_voice();
  bool has_storage();

  // The last-contact clock of the control clients.
  void touch(std::uint64_t now_ms) { last_contact_.store(now_ms, std::memory_order_release); }
  bool launcher_recently_active(std::uint64_t now_ms) const;

  // Bytes the ring's memory takes while armed.
  static std::size_t storage_bytes();

 private:
  struct Chunk {
    std::uint64_t t;
    std::uint32_t start;  // index of its first sample in the sample ring
    std::uint32_t count;
  };
  struct Ring {
    std::array<std::int16_t, kRingSamples> samples;
    std::array<Chunk, kRingChunks> chunks;
    std::size_t first_chunk = 0;  // oldest
    std::size_t chunk_count = 0;
    std::size_t first_sample = 0;
    std::size_t sample_count = 0;

    void clear() { first_chunk = chunk_count = first_sample = sample_count = 0; }
    const Chunk& chunk(std::size_t i) const { return chunks[(first_chunk + i) % kRingChunks]; }
    void drop_oldest();
    void push(std::uint64_t t, const std::int16_t* samples, std::uint64_t total, std::size_t stride);
  };

  std::atomic<std::uint64_t> armed_until_{0};
  std::atomic<std::uint64_t> last_contact_{0};
  std::mutex lock_;  // the capture lock: guards ring_
  std::unique_ptr<Ring> ring_;
};

}  // namespace tavro::radio
