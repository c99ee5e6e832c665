#include "launcher/sync/download_queue.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace tavro::sync {
namespace {

using Take = Workers::Take;

void queue_labels(Workers& w, std::initializer_list<const char*> labels) {
  for (const char* label : labels) w.queue.push_back(DownloadJob{label});
}

// A worker going from one file to the next holds its place in `busy` all
// along, so the control loop, woken by the ended file, never sees an idle
// slot while there is work.
TEST(DownloadQueue, AWorkerKeepsItsPlaceFromOneFileToTheNext) {
  Workers w;
  queue_labels(w, {"@a/1", "@a/2"});
  DownloadJob job;
  ASSERT_EQ(w.take(0, job), Take::job);
  EXPECT_EQ(job.label, "@a/1");
  EXPECT_EQ(w.busy.load(), 1u);

  DownloadJob next;
  ASSERT_EQ(w.take_next(0, &job.label, next), Take::job);
  EXPECT_EQ(next.label, "@a/2");
  EXPECT_EQ(w.busy.load(), 1u) << "handed on, never given up in between";
  EXPECT_EQ(w.active, std::unordered_set<std::string>{"@a/2"});

  DownloadJob none;
  EXPECT_EQ(w.take_next(0, &next.label, none), Take::end);
  EXPECT_EQ(w.busy.load(), 0u);
  EXPECT_TRUE(w.active.empty());
}

// Whenever the worker takes no next job, its place is given up at once.
TEST(DownloadQueue, AWorkerThatTakesNothingGivesItsPlaceUp) {
  struct Case {
    const char* name;
    void (*set)(Workers&);
    std::size_t index;
    Take expected;
  };
  const Case cases[] = {
      {"paused", [](Workers& w) { w.paused = true; }, 0, Take::wait},
      {"stopped", [](Workers& w) { w.stop = true; }, 0, Take::end},
      {"its index at the stream count", [](Workers& w) { w.streams = 1; }, 1, Take::wait},
      {"the queue empty", [](Workers& w) { w.queue.clear(); }, 0, Take::end},
  };
  for (const Case& c : cases) {
    Workers w;
    w.streams = 2;
    queue_labels(w, {"@a/1", "@a/2"});
    DownloadJob job;
    ASSERT_EQ(w.take(c.index, job), Take::job) << c.name;
    c.set(w);
    DownloadJob next;
    EXPECT_EQ(w.take_next(c.index, &job.label, next), c.expected) << c.name;
    EXPECT_EQ(w.busy.load(), 0u) << c.name;
    EXPECT_FALSE(w.active.contains(job.label)) << c.name;
  }
}

// A path listed twice waits while the first runs; the worker that ends the
// first may take the second straight away.
TEST(DownloadQueue, TheSamePathNeverRunsTwiceAtOnce) {
  Workers w;
  w.streams = 2;
  queue_labels(w, {"@a/1", "@a/1"});
  DownloadJob first, other;
  ASSERT_EQ(w.take(0, first), Take::job);
  EXPECT_EQ(w.take(1, other), Take::wait);
  EXPECT_EQ(w.busy.load(), 1u);

  DownloadJob again;
  ASSERT_EQ(w.take_next(0, &first.label, again), Take::job);
  EXPECT_EQ(again.label, "@a/1");
  EXPECT_EQ(w.busy.load(), 1u);
  EXPECT_TRUE(w.queue.empty());
}

}  // namespace
}  // namespace tavro::sync
