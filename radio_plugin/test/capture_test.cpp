#include "radio_plugin/src/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::radio {
namespace {

constexpr std::uint32_t kSent = 2;  // the edited flag: the client transmits the frame

// A ring armed until far in the future, with its memory reserved.
CaptureRing& armed(CaptureRing& ring) {
  ring.arm_until(UINT64_MAX);
  return ring;
}

void feed(CaptureRing& ring, std::uint64_t t, const std::vector<std::int16_t>& interleaved, int channels,
          std::uint32_t edited = kSent) {
  ring.on_captured_voice(t, interleaved.data(), interleaved.size(), channels, edited);
}

TEST(CaptureRing, TakesTheFirstChannelAndAveragesThreeSamples) {
  struct Case {
    std::vector<std::int16_t> interleaved;
    int channels;
    std::vector<std::int16_t> stored;
  };
  const Case cases[] = {
      // Stereo, first channel 30, 31, -4, -5, 7, 100.
      {{30, 1, 31, 1, -4, 1, -5, 1, 7, 1, 100, 1}, 2, {19, 34}},
      {{30, 9, 31, 9, -4, 9, -5, 9}, 2, {19, -5}},
      {{5, 6, 7, 8}, 1, {6, 8}},  // mono: every sample, the last group of one
      {{-1, -1, 0}, 1, {0}},      // truncated toward zero
      {{-2, -2, -1}, 1, {-1}},
      {{100}, 1, {100}},           // one sample per channel gives one
      {{100, 0, 50, 0}, 2, {75}},  // two give one
      {{32767, 32767, 32767, -32768, -32768, -32768}, 1, {32767, -32768}},
  };
  for (const auto& c : cases) {
    CaptureRing ring;
    feed(armed(ring), 1'000'000, c.interleaved, c.channels);
    const CallCut cut = ring.cut(0, UINT64_MAX);
    EXPECT_EQ(cut.samples, c.stored) << ::testing::PrintToString(c.interleaved);
    EXPECT_EQ(cut.chunks, 1u);
  }
}

TEST(CaptureRing, KeepsFifteenSecondsMeasuredFromTheNewestFrame) {
  CaptureRing ring;
  armed(ring);
  feed(ring, 100'000, {1, 1, 1}, 1);
  feed(ring, 100'001, {2, 2, 2}, 1);
  feed(ring, 115'000, {3, 3, 3}, 1);  // the first chunk is exactly 15 000 ms older: kept
  EXPECT_EQ(ring.cut(0, UINT64_MAX).samples, (std::vector<std::int16_t>{1, 2, 3}));
  feed(ring, 115'001, {4, 4, 4}, 1);  // now it is one millisecond too old
  EXPECT_EQ(ring.cut(0, UINT64_MAX).samples, (std::vector<std::int16_t>{2, 3, 4}));
}

TEST(CaptureRing, NothingIsTrimmedNearNineteenSeventy) {
  CaptureRing ring;
  armed(ring);
  for (std::uint64_t t : {0u, 5'000u, 14'999u}) feed(ring, t, {7, 7, 7}, 1);
  EXPECT_EQ(ring.cut(0, UINT64_MAX).chunks, 3u);
}

TEST(CaptureRing, CutsWholeChunksByTimeBothEndsIncluded) {
  CaptureRing ring;
  armed(ring);
  feed(ring, 1000, {1, 1, 1, 2, 2, 2}, 1);
  feed(ring, 1010, {3, 3, 3}, 1);
  feed(ring, 1020, {4, 4, 4}, 1);
  EXPECT_EQ(ring.cut(1010, 1010).samples, (std::vector<std::int16_t>{3}));
  EXPECT_EQ(ring.cut(1000, 1010).samples, (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_EQ(ring.cut(1001, 1019).chunks, 1u);
  const CallCut none = ring.cut(1021, 2000);
  EXPECT_TRUE(none.samples.empty());
  EXPECT_EQ(none.chunks, 0u);
  EXPECT_EQ(ring.buffered_ms(), 0u);  // 4 samples: 0.25 ms, whole milliseconds only
}

TEST(CaptureRing, FramesThatAreNotSentLeaveTheRingAlone) {
  CaptureRing ring;
  armed(ring);
  feed(ring, 1000, {9, 9, 9}, 1);
  feed(ring, 1010, {5, 5, 5}, 1, 0);
  feed(ring, 1020, {5, 5, 5}, 1, 1);  // other bits don't count
  EXPECT_EQ(ring.cut(0, UINT64_MAX).samples, (std::vector<std::int16_t>{9}));
}

TEST(CaptureRing, DisarmedFramesDropTheVoiceEvenWhenNotSent) {
  CaptureRing ring;
  ring.arm_until(2000);
  feed(ring, 1000, {9, 9, 9}, 1);
  EXPECT_TRUE(ring.holds_voice());
  feed(ring, 1999, {9, 9, 9}, 1, 0);  // armed still, not sent: unchanged
  EXPECT_TRUE(ring.holds_voice());
  feed(ring, 2000, {9, 9, 9}, 1, 0);  // the deadline is exclusive
  EXPECT_FALSE(ring.holds_voice());
  EXPECT_EQ(ring.cut(0, UINT64_MAX).chunks, 0u);
}

TEST(CaptureRing, ArmingReservesAndDisarmingReleasesTheMemory) {
  CaptureRing ring;
  EXPECT_FALSE(ring.has_storage());
  feed(ring, 1000, {1, 1, 1}, 1);  // not armed: nothing kept
  EXPECT_FALSE(ring.holds_voice());
  ring.arm_until(5000);
  EXPECT_TRUE(ring.has_storage());
  feed(ring, 1000, {1, 1, 1}, 1);
  ring.arm_until(9000);  // re-arming keeps the voice
  EXPECT_TRUE(ring.holds_voice());
  ring.disarm();
  EXPECT_EQ(ring.armed_until(), 0u);
  EXPECT_FALSE(ring.has_storage());
  EXPECT_EQ(ring.cut(0, UINT64_MAX).chunks, 0u);  // an absent buffer cuts nothing
  EXPECT_LE(CaptureRing::storage_bytes(), 600u * 1024u);
}

TEST(CaptureRing, ArmUntilZeroCountsAsDisarmedButKeepsTheVoiceUntilTheNextFrame) {
  CaptureRing ring;
  armed(ring);
  feed(ring, 1000, {1, 1, 1}, 1);
  ring.arm_until(0);
  EXPECT_FALSE(ring.armed_at(0));
  EXPECT_TRUE(ring.holds_voice());
  feed(ring, 1010, {1, 1, 1}, 1);
  EXPECT_FALSE(ring.holds_voice());
}

TEST(CaptureRing, AClockThatStepsBackKeepsWhatWasCaptured) {
  struct Case {
    std::uint64_t back;  // how far the clock steps back from the newest frame
    std::vector<std::int16_t> kept;
  };
  const Case cases[] = {
      {1, {1, 2, 3}},
      {2'000, {1, 2, 3}},
      {15'000, {1, 2, 3}},  // at most the window: everything stays
      {15'001, {3}},        // further: everything held is dated beyond the window of the new time
      {3'600'000, {3}},
  };
  for (const auto& c : cases) {
    CaptureRing ring;
    armed(ring);
    feed(ring, 5'000'000, {1, 1, 1}, 1);
    feed(ring, 5'000'010, {2, 2, 2}, 1);
    feed(ring, 5'000'010 - c.back, {3, 3, 3}, 1);
    EXPECT_EQ(ring.cut(0, UINT64_MAX).samples, c.kept) << c.back;
    EXPECT_EQ(ring.cut(5'000'010 - c.back, 5'000'010 - c.back).samples, (std::vector<std::int16_t>{3})) << c.back;
  }
  // The clock goes on from its new time: the older voice leaves as the window passes it.
  CaptureRing ring;
  armed(ring);
  feed(ring, 5'000'000, {1, 1, 1}, 1);
  feed(ring, 5'000'010, {2, 2, 2}, 1);
  feed(ring, 5'000'005, {3, 3, 3}, 1);
  feed(ring, 5'015'001, {4, 4, 4}, 1);
  EXPECT_EQ(ring.cut(0, UINT64_MAX).samples, (std::vector<std::int16_t>{2, 3, 4}));
}

// A count that threads wait on: a spin of a fraction of a millisecond
// first, so that a waiting thread meets the other's step the moment it is
// taken (the race needs both running at once), then asleep until the count
// is raised, so that on a loaded machine no thread that only waits takes
// time slices from those with work to do.
class Count {
 public:
  explicit Count(int start) : value_(start) {}
  void raise_to(int value) {
    {
      std::lock_guard lock(lock_);
      if (value > value_.load()) value_.store(value);
    }
    raised_.notify_all();
  }
  void add_one() {
    {
      std::lock_guard lock(lock_);
      value_.fetch_add(1);
    }
    raised_.notify_all();
  }
  void wait_for(int value) {
    for (int spin = 0; spin < 200000; ++spin)
      if (value_.load() >= value) return;
    std::unique_lock lock(lock_);
    raised_.wait(lock, [&] { return value_.load() >= value; });
  }

 private:
  std::mutex lock_;
  std::condition_variable raised_;
  std::atomic<int> value_;
};

// An arming and a disarming that race leave the capture armed with room for
// the voice, or disarmed without it: never armed with nowhere to keep it.
// Round by round the disarming starts a little later into the arming: both
// threads are woken for the round together, and the disarming waits awake
// for the arming to begin.
TEST(CaptureRing, ArmingAndDisarmingRacingLeaveItWhole) {
#ifdef _WIN32
  constexpr int kRounds = 400;  // under wine every wait that sleeps is a trip to its server
#else
  constexpr int kRounds = 4000;
#endif
  CaptureRing ring;
  Count go{-1};      // the round both may start
  Count arming{-1};  // the round whose arming has begun
  Count done{0};     // steps finished, both threads together
  std::thread arm([&] {
    for (int n = 0; n < kRounds; ++n) {
      go.wait_for(n);
      arming.raise_to(n);
      ring.arm_until(UINT64_MAX);
      done.add_one();
    }
  });
  std::thread disarm([&] {
    for (int n = 0; n < kRounds; ++n) {
      go.wait_for(n);
      arming.wait_for(n);
      for (int spin = 0; spin < n * 7919 % 60000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      ring.disarm();
      done.add_one();
    }
  });
  int n = 0;
  for (; n < kRounds; ++n) {
    go.raise_to(n);
    done.wait_for(2 * (n + 1));
    const bool whole = ring.armed_at(2000) == ring.has_storage();
    ring.disarm();
    if (!whole) {
      ADD_FAILURE() << "armed with nowhere to keep the voice, round " << n;
      break;
    }
  }
  go.raise_to(kRounds);  // a round cut short lets both finish
  arming.raise_to(kRounds);
  arm.join();
  disarm.join();
}

TEST(CaptureRing, MemoryStaysBoundedWhateverTheFrames) {
  CaptureRing ring;
  armed(ring);
  // 20 s of 10 ms stereo frames: the ring holds the last 15 s.
  std::vector<std::int16_t> frame(960, 1000);
  for (std::uint64_t t = 0; t <= 20'000; t += 10) feed(ring, 1'000'000 + t, frame, 2);
  EXPECT_EQ(ring.buffered_ms(), 15'010u);  // 1501 frames of 160 samples
  // Frames that never advance the clock cannot grow it past its room.
  for (int i = 0; i < 10'000; ++i) feed(ring, 2'000'000, frame, 2);
  EXPECT_LE(ring.buffered_ms(), 16'000u);
  EXPECT_LE(ring.cut(0, UINT64_MAX).chunks, kRingChunks);
  // A single frame longer than the ring keeps its end.
  std::vector<std::int16_t> huge(3 * (kRingSamples + 10), 0);
  huge.back() = 3000;
  feed(ring, 3'000'000, huge, 1);
  const CallCut cut = ring.cut(0, UINT64_MAX);
  ASSERT_EQ(cut.samples.size(), kRingSamples);
  EXPECT_EQ(cut.samples.back(), 1000);
}

TEST(CaptureRing, TheLauncherCountsAsActiveForTenSeconds) {
  CaptureRing ring;
  EXPECT_FALSE(ring.launcher_recently_active(1'000'000));  // never contacted
  ring.touch(1'000'000);
  EXPECT_TRUE(ring.launcher_recently_active(1'000'000));
  EXPECT_TRUE(ring.launcher_recently_active(1'009'999));
  EXPECT_FALSE(ring.launcher_recently_active(1'010'000));
  EXPECT_TRUE(ring.launcher_recently_active(999'000));  // a clock that went back
}

}  // namespace
}  // namespace tavro::radio
