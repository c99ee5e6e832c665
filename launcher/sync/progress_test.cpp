/*
 * Checks how a sync's progress is turned into JSON and how often it is handed on. The first tests
 * write plain records and add to byte counts; the later ones drive a Publisher through a clock
 * that moves when the test, or the receiver it passes in, moves it. No test sleeps, so the 150 ms
 * limit is checked to the millisecond.
 */
#include "launcher/sync/progress.h"

#include <gtest/gtest.h>

namespace tavro::sync {
namespace {

TEST(SyncProgress, WritesEveryKeyInOrderWithNulls) {
  SyncProgress p;
  p.server_id = 3;
  p.phase = SyncPhase::downloading;
  // The record's own bytes_total stays 0 in the expected text although this mod has 300: writing
  // sums nothing, that is the publisher's work.
  p.mods.push_back(ModProgress{12, "ACE", "@ace", ModPhase::queued, 2, 1, 300, 150, 0, std::nullopt, "boom"});
  p.current_files = {"@ace/a.pbo"};
  p.streams = 4;
  EXPECT_EQ(*serialize_sync_progress(p),
            R"({"server_id":3,"phase":"downloading","paused":false,"verify":false,"mods":[{"id":12,"name":"ACE",)"
            R"("folder":"@ace","phase":"queued","files_total":2,"files_done":1,"bytes_total":300,"bytes_done":150,)"
            R"("removed":0,"linked":null,"error":"boom"}],"bytes_total":0,"bytes_done":0,"current_file":null,)"
            R"("current_files":["@ace/a.pbo"],"streams":4,"streams_learned":null,"error":null})");
  auto back = json::from_text<SyncProgress>(*serialize_sync_progress(p));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->mods[0].phase, ModPhase::queued);
}

TEST(SyncProgress, APathThatIsNotUtf8CannotBeWritten) {
  SyncProgress p;
  p.mods.push_back(ModProgress{});
  // The byte 0xFF occurs nowhere in valid UTF-8, so the whole record is refused.
  p.mods[0].linked = std::string("/mods/\xff");
  EXPECT_FALSE(serialize_sync_progress(p).ok());
}

TEST(SyncProgress, ByteCountsSaturate) {
  EXPECT_EQ(add_saturating(10, -3), 7u);
  // A plain 10 - 11 would wrap to a huge unsigned count. INT64_MIN below has no positive
  // counterpart, so negating it as an int64 would overflow.
  EXPECT_EQ(add_saturating(10, -11), 0u);
  EXPECT_EQ(add_saturating(10, INT64_MIN), 0u);
  EXPECT_EQ(add_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
}

TEST(Publisher, RefreshesPausedAndTotalsAndThrottlesTo150Ms) {
  Clock::time_point now{};
  SyncTiming timing;
  timing.now = [&] { return now; };
  std::atomic<bool> paused{true};
  std::vector<SyncProgress> sent;
  Publisher pub([&](const SyncProgress& p) { sent.push_back(p); }, paused, timing);
  SyncProgress p;
  p.mods.resize(2);
  p.mods[0].bytes_total = 5;
  p.mods[1].bytes_total = 7;
  p.mods[1].bytes_done = 2;

  pub.publish_throttled(p);  // nothing published yet: goes out
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].paused);
  EXPECT_EQ(sent[0].bytes_total, 12u);
  EXPECT_EQ(sent[0].bytes_done, 2u);

  now += milliseconds(149);
  pub.publish_throttled(p);
  EXPECT_EQ(sent.size(), 1u);
  pub.publish(p);  // unthrottled publishes go out at once and restart the 150 ms
  EXPECT_EQ(sent.size(), 2u);
  now += milliseconds(149);
  pub.publish_throttled(p);
  EXPECT_EQ(sent.size(), 2u);
  // The last record went out at 149 ms and the clock now reads 299, exactly 150 later, so the
  // limit is inclusive.
  now += milliseconds(1);
  paused = false;
  pub.publish_throttled(p);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[2].paused);
}

// The throttle counts from when a record was taken: a receiver that took
// 200 ms over it (or a clock that moved meanwhile) does not hold back the
// next one.
TEST(Publisher, TheIntervalCountsFromWhenARecordWasTaken) {
  Clock::time_point now{};
  SyncTiming timing;
  timing.now = [&] { return now; };
  std::atomic<bool> paused{false};
  std::size_t sent = 0;
  Publisher pub(
      [&](const SyncProgress&) {
        ++sent;
        now += milliseconds(200);
      },
      paused, timing);
  SyncProgress p;
  pub.publish_throttled(p);
  // Counted from the receiver's return, 0 ms would have passed here and this record would be held
  // back.
  pub.publish_throttled(p);
  EXPECT_EQ(sent, 2u) << "200 ms had passed since the first record was taken";
}

}  // namespace
}  // namespace tavro::sync
