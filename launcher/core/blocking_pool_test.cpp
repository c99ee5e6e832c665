// The commands' blocking pool: a job never waits for another, however the
// jobs arrive.
#include "launcher/core/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/support/wait.h"

namespace tavro::core {
namespace {

// Holds jobs until opened.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Opens the gate on the way out, before the pool it is declared after ends,
// so a failed check never leaves the pool waiting for a held job.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

TEST(BlockingPool, AJobSentRightAfterAnotherNeverWaitsForIt) {
  // The window: one idle thread, woken for the first job, has not taken it
  // yet when the second comes. Many rounds, each with a fresh pool.
  for (int round = 0; round < 2000; ++round) {
    Gate gate;
    BlockingPool pool(std::chrono::hours(1));  // no thread ends while idle in a round
    OpenOnExit opener{gate};
    std::atomic<bool> warmed{false};
    pool.run_blocking([&] { warmed = true; });
    ASSERT_TRUE(tavro::test::wait_until([&] { return warmed && pool.idle_threads() == 1; }));

    std::atomic<bool> second_ran{false};
    pool.run_blocking([&] { gate.pass(); });
    pool.run_blocking([&] { second_ran = true; });
    ASSERT_TRUE(tavro::test::wait_until([&] { return second_ran.load(); }))
        << "round " << round << ": the second job waited for the first";
    gate.open();
  }
}

TEST(BlockingPool, JobsSentTogetherAllRunAtOnce) {
  Gate gate, second;
  BlockingPool pool(std::chrono::hours(1));
  OpenOnExit opener{gate}, second_opener{second};
  constexpr int kJobs = 24;
  std::atomic<int> running{0};
  for (int i = 0; i < kJobs; ++i)
    pool.run_blocking([&] {
      ++running;
      gate.pass();
    });
  ASSERT_TRUE(tavro::test::wait_until([&] { return running == kJobs; })) << running << " of " << kJobs;
  gate.open();
  ASSERT_TRUE(tavro::test::wait_until([&] { return pool.idle_threads() == kJobs; }));

  // The idle threads take the next jobs; still none waits for another.
  running = 0;
  for (int i = 0; i < kJobs + 4; ++i)
    pool.run_blocking([&] {
      ++running;
      second.pass();
    });
  ASSERT_TRUE(tavro::test::wait_until([&] { return running == kJobs + 4; }));
  second.open();
}

}  // namespace
}  // namespace tavro::core
