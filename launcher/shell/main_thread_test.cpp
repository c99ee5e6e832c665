/*
 * Checks both ways on_main_thread can go, queued or at once, with no main loop running. The test
 * thread plays the loop's part by draining or owning the default context.
 */
#include "launcher/shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavro::shell {
namespace {

// Runs what is queued on the default context, on this thread.
void drain() {
  // FALSE keeps the iteration from blocking, so the loop ends once nothing is ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, WorkFromAnotherThreadWaitsForTheLoopEvenBeforeItRuns) {
  std::vector<std::thread::id> ran_on;
  // The join also makes it fine to read `ran_on` without a lock.
  std::thread([&] { on_main_thread([&] { ran_on.push_back(std::this_thread::get_id()); }); }).join();
  EXPECT_TRUE(ran_on.empty()) << "ran on the calling thread";
  drain();
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());
}

TEST(MainThread, WorkOnTheLoopsThreadRunsAtOnce) {
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  int runs = 0;
  on_main_thread([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  g_main_context_release(g_main_context_default());
  drain();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tavro::shell
