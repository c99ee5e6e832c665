/*
 * Checks the speed test at three levels. The whole run is driven with scripted rates in place of
 * real downloads, so the climb through stream counts, the progress events, the stored result and
 * the refusals can be checked exactly. Picking files and measuring one window then run against the
 * fake community, where the requests it counted show what was looked at. The window's clock is
 * moved by the test, so no outcome rests on real download speed.
 */
#include "launcher/sync/speed_test.h"

#include <gtest/gtest.h>

#include "launcher/core/errors.h"
#include "launcher/sync/sync_fixture.h"

namespace tavro::sync {
namespace {

using test::bytes_of;
using tavro::test::Fault;

// A community with one mod holding one file the speed test takes.
struct SpeedFixture : test::AppFixture {
  std::map<std::uint64_t, Result<double>> rates;  // by stream count
  // Stream counts in the order the run measured them. It stays empty when the run ends before its
  // first window.
  std::vector<std::uint64_t> measured;

  SpeedFixture() {
    add_server(1, {serve(1, "@big", {{"big.pbo", std::string(kSpeedTestMinSize, 'b')}})});
    // The listed size is set by hand and has nothing to do with the bytes served, which are just
    // the minimum.
    servers.servers[0].mods[0].size = 1 << 30;
  }
  SpeedTestDeps deps() {
    SpeedTestDeps d = real_speed_test_deps();
    // Only the measuring is replaced. Finding the server's files still goes through the fake, so
    // the single file expected here was really picked from a manifest.
    d.measure = [this](ModService&, const std::vector<SpeedTestFile>& files, std::uint64_t n,
                       const std::atomic<bool>&) -> Result<double> {
      EXPECT_EQ(files.size(), 1u);
      measured.push_back(n);
      auto it = rates.find(n);
      // A window nobody scripted gives an error, so a climb that goes further than a case foresees
      // cannot pass unnoticed.
      return it == rates.end() ? Result<double>(Error("no rate scripted")) : it->second;
    };
    return d;
  }
  core::UiResult<SpeedTestReply> run() { return run_speed_test(*t.state, deps()); }
};

TEST(SpeedTest, ClimbsWhileMoreStreamsAreFaster) {
  struct Case {
    const char* name;
    std::map<std::uint64_t, double> rates;
    std::vector<std::uint64_t> windows;
    std::uint64_t best;
  };
  // Each window is held against the one before. In the first case 1.5e6 to 2.1e6 is 40 % more and
  // the climb goes on, while 2.1e6 to 2.2e6 is under 5 %, so 6 is measured but 4 stays best. The
  // last case sits on the border: exactly 8 % more does not count as faster. The middle one shows
  // that the climb ends at 10 streams even when each step paid off.
  const Case cases[] = {
      {"stops at the first count that is not 8 % faster", {{1, 1e6}, {2, 1.5e6}, {4, 2.1e6}, {6, 2.2e6}},
       {1, 2, 4, 6}, 4},
      {"every window faster", {{1, 1e6}, {2, 2e6}, {4, 3e6}, {6, 4e6}, {8, 5e6}, {10, 6e6}}, {1, 2, 4, 6, 8, 10}, 10},
      {"one stream is best", {{1, 1e6}, {2, 1.08e6}}, {1, 2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no learned count, event or measured window carries over.
    SpeedFixture f;
    for (auto [n, r] : c.rates) f.rates.insert_or_assign(n, r);
    auto reply = f.run();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_TRUE(reply->measured);
    EXPECT_EQ(reply->best_streams, c.best);
    EXPECT_EQ(f.measured, c.windows);
    std::vector<std::uint64_t> sent;
    for (const auto& [name, payload] : f.t.app->events) {
      ASSERT_EQ(name, "speedtest-progress");
      sent.push_back(json::from_text<SpeedTestResult>(payload)->streams);
    }
    EXPECT_EQ(sent, c.windows);
    EXPECT_EQ(f.t.state->current_settings().learned_streams.at(f.fake.base_url()), c.best);
    EXPECT_FALSE(f.t.state->speed_test_running());
    // rfind from position 0 tests for a prefix: the reply's JSON has to start with its kind,
    // followed by the best count.
    EXPECT_EQ((*json::to_compact(*reply)).rfind(R"({"kind":"measured","best_streams":)", 0), 0u);
  }
}

TEST(SpeedTest, NoFileBigEnough) {
  SpeedFixture f;
  // One byte under the minimum, so the only file on offer is left out. That is an ordinary reply
  // of its own kind, not an error.
  f.servers.servers[0].mods[0] = f.serve(2, "@small", {{"s.pbo", std::string(kSpeedTestMinSize - 1, 's')}});
  auto reply = f.run();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*json::to_compact(*reply), R"({"kind":"no_files"})");
  EXPECT_TRUE(f.measured.empty());
  EXPECT_TRUE(f.t.state->current_settings().learned_streams.empty());
}

TEST(SpeedTest, RefusalsAndFailures) {
  SpeedFixture f;
  // The test takes the sync slot itself to stand for a running sync, and has to free it again
  // before the next refusal can be provoked.
  ASSERT_TRUE(f.t.state->try_start_sync(std::make_shared<core::SyncControl>()));
  EXPECT_EQ(f.run().error(), (core::UiError{"error", "wait for the mod sync to finish first"}));
  f.t.state->clear_sync();

  auto other = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(f.t.state->try_start_speed_test(other));
  EXPECT_EQ(f.run().error(), (core::UiError{"error", "a speed test is already running"}));
  EXPECT_TRUE(f.t.state->speed_test_running()) << "the running test goes on";
  f.t.state->clear_speed_test();

  // The first window reports the cancel, so the run ends there with nothing learned.
  f.rates.insert_or_assign(1, Result<double>(core::cancelled()));
  EXPECT_EQ(f.run().error().kind, "cancelled");
  EXPECT_FALSE(f.t.state->speed_test_running()) << "a new test is accepted afterwards";
  EXPECT_TRUE(f.t.state->current_settings().learned_streams.empty());

  f.rates.insert_or_assign(1, Result<double>(core::unauthorized()));
  EXPECT_EQ(f.run().error().kind, "unauthorized");
  // Exactly one entry: the refused sign-in dropped the token, the cancelled run before it did not.
  EXPECT_EQ(f.t.tokens->removed, (std::vector<std::string>{f.fake.base_url()}));
}

TEST(SpeedTest, PicksTheLargestFilesOfTheLargestMods) {
  test::AppFixture f;
  std::vector<service::ServerMod> mods;
  for (int i = 1; i <= 15; ++i) {
    // At 99 bytes each file is one short of the limit of 100 used below, so no manifest yields a
    // file and the search goes on as far as it is allowed to.
    auto m = f.serve(i, "@m" + std::to_string(i), {{"f.pbo", std::string(99, 'x')}});
    m.size = i;
    mods.push_back(m);
  }
  f.add_server(1, mods);
  f.add_server(2, {mods[14]});  // listed twice: looked at once
  auto get_servers = [&] { return Result<service::ServersResp>(f.servers); };
  auto none = pick_speed_test_files(*f.service, get_servers, 100);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Ten requests for fifteen mods: the ten largest, 15 down to 6, are looked at, and the loop
  // below makes sure that 1 to 5 are not.
  EXPECT_EQ(f.fake.count("/mods/*"), 10u) << "manifests only";
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(f.fake.count("/mods/" + std::to_string(i) + "/manifest"), 0u);

  std::map<std::string, std::string> many;
  // f0 to f8 hold 100 to 108 bytes, so nine files reach the limit and eight are picked, largest
  // first. f0 loses its place to the cap, "small" to the limit.
  for (int i = 0; i < 9; ++i) many["f" + std::to_string(i)] = std::string(100 + i, 'y');
  many["small"] = std::string(99, 'z');
  f.servers.servers[0].mods[14] = f.serve(15, "@m15", many);
  // The entry was replaced, so its size is set again to keep this mod the largest.
  f.servers.servers[0].mods[14].size = 15;
  f.fake.clear_requests();
  auto picked = pick_speed_test_files(*f.service, get_servers, 100);
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(f.fake.count("/mods/*"), 1u) << "eight files were found in the first manifest";
  ASSERT_EQ(picked->size(), 8u);
  EXPECT_EQ(picked->front(), (SpeedTestFile{15, "f8", 108}));
  EXPECT_EQ(picked->back(), (SpeedTestFile{15, "f1", 101}));
}

TEST(SpeedTest, MeasuringAWindowAgainstTheService) {
  test::ServiceFixture f;
  f.fake.add_mod({1, "M", "@m", "1", {{"a", bytes_of(300'000, 1)}, {"b", bytes_of(300'000, 2)}, {"c", "c"}}});
  std::vector<SpeedTestFile> files{{1, "a", 300'000}, {1, "b", 300'000}, {1, "c", 1}};
  std::atomic<bool> cancel{false};
  // The window's clock moves only once `ready` says so, so what is measured
  // does not depend on the machine's speed.
  std::atomic<std::int64_t> clock_ms{0};
  // Asked at each sleep of the measurement, and set anew by each call of `measure` before the
  // window starts.
  std::function<bool()> ready;
  SyncTiming timing;
  timing.now = [&] { return Clock::time_point(milliseconds(clock_ms.load())); };
  // The short real sleep gives the download threads time to work. The test clock moves by the full
  // time asked for, but only once `ready` agrees.
  timing.sleep = [&](milliseconds d) {
    std::this_thread::sleep_for(milliseconds(1));
    if (ready()) clock_ms += d.count();
  };
  auto measure = [&](std::uint64_t n, std::function<bool()> when) {
    ready = std::move(when);
    // The conditions count requests, so those of earlier windows must be gone first.
    f.fake.clear_requests();
    return measure_download_rate(*f.service, files, n, milliseconds(100), cancel, timing);
  };
  // `n` is captured by value because the returned condition outlives this call.
  auto requests_above = [&](std::size_t n) { return [&f, n] { return f.fake.count("/mods/1/files/*") > n; }; };

  auto rate = measure(4, requests_above(4));  // a stream went on to its next file
  ASSERT_TRUE(rate.ok()) << rate.error().to_string();
  EXPECT_GT(*rate, 0);

  f.fake.fault("/mods/1/files/b", Fault::reply(500).once());
  EXPECT_TRUE(measure(2, requests_above(2)).ok()) << "one stream failing leaves the window standing";

  f.fake.fault("/mods/1/files/*", Fault::reply(401));
  // With the clock held still the window cannot run out, so the call can only end through the
  // refusal.
  auto refused = measure(3, [] { return false; });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(Marker::unauthorized));

  f.fake.fault("/mods/1/files/*", Fault::stalled(0));
  // Here the clock runs from the first sleep while no byte arrives, so the window ends empty. Its
  // 100 ms appear as 0 s in the message.
  auto quiet = measure(2, [] { return true; });
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().to_string(), "nothing downloaded in 0 s");

  cancel = true;
  // The clock stands still again, so it is the cancel flag and not the window's end that stops
  // this one.
  auto cancelled = measure(2, [] { return false; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(Marker::cancelled));
}

}  // namespace
}  // namespace tavro::sync
