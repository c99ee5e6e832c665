/*
 * Feeds made-up throughput samples to the stream tuner and checks the count, state and reference
 * rate that follow. A sample is judged as the speed of the count the tuner held before the call,
 * and the count returned is the one the next sample stands for. Tests of the periodic re-probe
 * first settle a tuner, then count samples up to the twentieth.
 */
#include "launcher/sync/tuner.h"

#include <gtest/gtest.h>

namespace tavro::sync {
namespace {

using Kind = StreamMode::Kind;

// out[i] is the count chosen after sample i, so sample i + 1 is its measure.
std::vector<std::uint64_t> feed(StreamTuner& t, const std::vector<double>& samples) {
  std::vector<std::uint64_t> out;
  for (double x : samples) out.push_back(t.tune(x));
  return out;
}

// A tuner settled at `best` with `rate` as its reference.
StreamTuner settled_at(std::uint64_t best, double rate) {
  // `best` has to be below 10 and `rate` above 0. At 10 the first sample already settles, and the
  // second would then count as a first low.
  StreamTuner t(StreamMode{Kind::learned, static_cast<std::uint8_t>(best)});
  t.tune(rate);      // wins: climbs one step
  t.tune(rate / 2);  // loses: back to `best`, settled
  EXPECT_EQ(t.state(), StreamTuner::State::settled);
  EXPECT_EQ(t.current(), best);
  return t;
}

// Odd counts above 1 are off the ladder and join the even rung on either side: 3 goes up to 4 or
// down to 2. Zero means there is no rung left.
TEST(StreamTuner, Ladder) {
  EXPECT_EQ(step_up(1), 2u);
  EXPECT_EQ(step_up(3), 4u);
  EXPECT_EQ(step_up(8), 10u);
  EXPECT_EQ(step_up(9), 10u);
  EXPECT_EQ(step_up(10), 0u);
  EXPECT_EQ(step_down(1), 0u);
  EXPECT_EQ(step_down(2), 1u);
  EXPECT_EQ(step_down(3), 2u);
  EXPECT_EQ(step_down(5), 4u);
  EXPECT_EQ(step_down(10), 8u);
}

TEST(StreamTuner, SampleSequences) {
  struct Case {
    const char* name;
    StreamMode mode;
    std::vector<double> samples;
    std::vector<std::uint64_t> counts;
    StreamTuner::State state;
    std::optional<std::uint64_t> learned;
    StreamTuner::Start start = StreamTuner::Start::from_one;
  };
  constexpr auto above = StreamTuner::Start::from_above;
  // In the row for exactly 97 %, 8 streams make 100, 10 gain nothing, 6 make 97 and are kept, and
  // 4 make 96.9 and fall short, so it ends at 6. In the zero row, a reference of 0 reads as none
  // yet, so samples win until one above 0 is kept.
  const Case cases[] = {
      {"climbs while each step wins", {Kind::automatic, 0}, {100, 120, 140, 160, 180, 200},
       {2, 4, 6, 8, 10, 10}, StreamTuner::State::settled, 10},
      {"a step within 8 % falls back", {Kind::automatic, 0}, {100, 105}, {2, 1}, StreamTuner::State::settled, 1},
      {"exactly 8 % is no improvement", {Kind::automatic, 0}, {100, 108}, {2, 1}, StreamTuner::State::settled, 1},
      {"a zero rate wins and keeps no reference", {Kind::automatic, 0}, {0, 0, 1}, {2, 4, 6},
       StreamTuner::State::climb, 4},
      {"learned odd count joins the ladder", {Kind::learned, 3}, {50}, {4}, StreamTuner::State::climb, 3},
      {"learned 0 starts at 1", {Kind::learned, 0}, {50}, {2}, StreamTuner::State::climb, 1},
      {"learned 12 starts at 10 and settles", {Kind::learned, 12}, {50}, {10}, StreamTuner::State::settled, 10},
      {"fixed never moves", {Kind::fixed, 4}, {1, 1000, 1e9}, {4, 4, 4}, StreamTuner::State::fixed, std::nullopt},
      {"fixed is clamped", {Kind::fixed, 0}, {1}, {1}, StreamTuner::State::fixed, std::nullopt},
      // A sync's automatic count: 8, one step up, then down while fewer
      // streams keep 97 % of the fastest count kept.
      {"from above, a top that pays settles there", {Kind::automatic, 0}, {100, 120}, {10, 10},
       StreamTuner::State::settled, 10, above},
      {"from above, steps down while fewer are as fast", {Kind::automatic, 0}, {100, 100, 99, 98, 80},
       {10, 6, 4, 2, 4}, StreamTuner::State::settled, 4, above},
      {"from above, exactly 97 % is as fast", {Kind::automatic, 0}, {100, 100, 97, 96.9}, {10, 6, 4, 6},
       StreamTuner::State::settled, 6, above},
      {"from above, down to one stream", {Kind::automatic, 0}, {100, 100, 100, 100, 100, 100},
       {10, 6, 4, 2, 1, 1}, StreamTuner::State::settled, 1, above},
      {"from above, a top within 8 % is no gain", {Kind::automatic, 0}, {100, 108, 97}, {10, 6, 4},
       StreamTuner::State::descend, 6, above},
      // 104 is 97 % of the 8-stream 100 but not of the 110 that 6 streams
      // made: small losses must not add up step after step.
      {"from above, the reference is the fastest count kept", {Kind::automatic, 0}, {100, 100, 110, 104},
       {10, 6, 4, 6}, StreamTuner::State::settled, 6, above},
      {"from above, before any sample", {Kind::automatic, 0}, {}, {}, StreamTuner::State::climb, std::nullopt,
       above},
      {"a learned count climbs as before", {Kind::learned, 4}, {100, 100}, {6, 4}, StreamTuner::State::settled, 4,
       above},
      {"a fixed count stays", {Kind::fixed, 3}, {100, 1}, {3, 3}, StreamTuner::State::fixed, std::nullopt, above},
  };
  for (const auto& c : cases) {
    StreamTuner t(c.mode, c.start);
    EXPECT_EQ(feed(t, c.samples), c.counts) << c.name;
    EXPECT_EQ(t.state(), c.state) << c.name;
    EXPECT_EQ(t.learned(), c.learned) << c.name;
  }
}

TEST(StreamTuner, FromAboveItStartsAtEightAndSearches) {
  StreamTuner t(StreamMode{Kind::automatic, 0}, StreamTuner::Start::from_above);
  EXPECT_EQ(t.current(), 8u);
  EXPECT_TRUE(t.searching());
  t.tune(100);
  EXPECT_TRUE(t.searching()) << "trying 10";
  t.tune(100);
  EXPECT_EQ(t.state(), StreamTuner::State::descend);
  EXPECT_TRUE(t.searching());
  // 6 streams make 50, under 97 % of the 100 that 8 made, so the search ends at the best count
  // kept.
  t.tune(50);
  EXPECT_FALSE(t.searching());
  EXPECT_EQ(t.current(), 8u);
}

// Once settled, a search from above re-probes like any other settled tuner,
// and a step up that pays climbs by the ladder's rule: the next step that
// does not pay settles, it never turns down again.
TEST(StreamTuner, AfterASearchFromAboveATrialUpClimbsAndSettles) {
  StreamTuner t(StreamMode{Kind::automatic, 0}, StreamTuner::Start::from_above);
  // 8 makes 100, 10 is no faster, 6 is kept at 100, and 4 falls to 90, below 97: settled at 6.
  for (double x : {100.0, 100.0, 100.0, 90.0}) t.tune(x);
  ASSERT_EQ(t.state(), StreamTuner::State::settled);
  ASSERT_EQ(t.current(), 6u);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(t.tune(100), 6u);
  EXPECT_EQ(t.tune(100), 8u) << "trial up";
  EXPECT_EQ(t.tune(200), 10u) << "it won: climbs";
  // A win needed more than 216. The single turn downwards was used up when 10 lost in the first
  // search, so this loss settles.
  EXPECT_EQ(t.tune(201), 8u) << "no gain: back to the best, not down the ladder";
  EXPECT_EQ(t.state(), StreamTuner::State::settled);
  EXPECT_EQ(t.learned(), 8u);
}

// A learned count sets where the tuner starts, but learned() stays empty until a sample arrives,
// so an unused run gives no count to store.
TEST(StreamTuner, UnfedTunersHaveNothingToRemember) {
  EXPECT_EQ(StreamTuner(StreamMode{Kind::automatic, 0}).learned(), std::nullopt);
  EXPECT_EQ(StreamTuner(StreamMode{Kind::learned, 6}).learned(), std::nullopt);
  EXPECT_EQ(StreamTuner(StreamMode{Kind::learned, 6}).current(), 6u);
}

TEST(StreamTuner, SettledSamplesAreAveragedExceptAFirstLow) {
  StreamTuner t = settled_at(4, 100);
  // (75 + 100) / 2 gives the new reference of 87.5, which puts the low mark at 65.625 from here
  // on.
  t.tune(75);  // exactly 0.75: not low, averaged in
  EXPECT_DOUBLE_EQ(t.best_rate(), 87.5);
  t.tune(10);  // a first low: not averaged
  EXPECT_DOUBLE_EQ(t.best_rate(), 87.5);
  EXPECT_EQ(t.current(), 4u);
  t.tune(87.5);  // normal: resets the low count
  EXPECT_EQ(t.tune(10), 4u) << "low, normal, low: no re-probe";
  // The reference drops to the new rate before the trial, so 6 streams need only beat 10.8 to win,
  // not 94.5.
  EXPECT_EQ(t.tune(10), 6u) << "the second low in a row re-probes one step up";
  EXPECT_DOUBLE_EQ(t.best_rate(), 10);
  EXPECT_EQ(t.state(), StreamTuner::State::trial);
}

TEST(StreamTuner, TwentiethSettledSampleReprobesUpThenDownThenBack) {
  StreamTuner t = settled_at(4, 100);
  // settle() cleared the sample count, so nineteen samples leave the tuner one short of a
  // re-probe.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(t.tune(100), 4u);
  EXPECT_EQ(t.tune(100), 6u) << "trial up";
  EXPECT_EQ(t.tune(100), 2u) << "it lost: trial down";
  EXPECT_EQ(t.tune(100), 4u) << "it lost too: back to the best";
  EXPECT_EQ(t.state(), StreamTuner::State::settled);
  EXPECT_EQ(t.learned(), 4u);
}

TEST(StreamTuner, ATrialUpThatWinsClimbsOn) {
  StreamTuner t = settled_at(4, 100);
  for (int i = 0; i < 19; ++i) t.tune(100);
  EXPECT_EQ(t.tune(100), 6u);
  EXPECT_EQ(t.tune(200), 8u);
  EXPECT_EQ(t.state(), StreamTuner::State::climb);
  EXPECT_EQ(t.best(), 6u);
}

TEST(StreamTuner, ATrialDownThatWinsSettlesLower) {
  StreamTuner t = settled_at(4, 100);
  for (int i = 0; i < 20; ++i) t.tune(100);
  EXPECT_EQ(t.tune(100), 2u);
  // A trial down must gain over 8 % like a trial up, unlike the search from above, where 97 % is
  // enough. A win settles at once, without trying 1.
  EXPECT_EQ(t.tune(500), 2u);
  EXPECT_EQ(t.state(), StreamTuner::State::settled);
  EXPECT_EQ(t.learned(), 2u);
}

TEST(StreamTuner, AtTheTopItTriesEightAndAtTheBottomTwo) {
  StreamTuner top(StreamMode{Kind::learned, 10});
  // There is no rung above 10, so the first sample settles.
  top.tune(100);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(top.tune(100), 10u);
  EXPECT_EQ(top.tune(100), 8u);
  // The copy lets both outcomes of the trial start from the same state.
  StreamTuner lost = top;
  EXPECT_EQ(lost.tune(100), 10u) << "8 lost: back to 10";
  EXPECT_EQ(top.tune(1000), 8u) << "8 won: settles there";
  EXPECT_EQ(top.state(), StreamTuner::State::settled);

  StreamTuner bottom(StreamMode{Kind::automatic, 0});
  bottom.tune(100);
  bottom.tune(100);  // 2 loses: settled at 1
  for (int i = 0; i < 19; ++i) bottom.tune(100);
  EXPECT_EQ(bottom.tune(100), 2u);
  // There is no rung below 1, so a lost trial up settles without a trial down.
  EXPECT_EQ(bottom.tune(100), 1u);
  EXPECT_EQ(bottom.state(), StreamTuner::State::settled);
}

}  // namespace
}  // namespace tavro::sync
