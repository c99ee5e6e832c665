#include "launcher/sync/download_queue.h"

#include <deque>
#include <unordered_set>

#include <gtest/gtest.h>

namespace tavro::sync {
namespace {

using Take = Workers::Take;

// Jobs of files of the mod "@a", by path; the queue marked once filled.
struct Queued {
  const std::string mod = "@a";
  std::deque<ManifestFile> files;
  void fill(Workers& w, std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
      files.push_back(ManifestFile{path, 1, ""});
      w.queue.push_back(DownloadJob{&files.back(), nullptr, &mod});
    }
    w.mark_shared();
  }
};

// A worker going from one file to the next holds its place in `busy` all
// along, so the control loop, woken by the ended file, never sees an idle
// slot while there is work.
TEST(DownloadQueue, AWorkerKeepsItsPlaceFromOneFileToTheNext) {
  Workers w;
  Queued q;
  q.fill(w, {"1", "2"});
  DownloadJob job;
  ASSERT_EQ(w.take(0, job), Take::job);
  EXPECT_EQ(job.label(), "@a/1");
  EXPECT_EQ(w.busy.load(), 1u);

  DownloadJob next;
  ASSERT_EQ(w.take_next(0, &job, next), Take::job);
  EXPECT_EQ(next.label(), "@a/2");
  EXPECT_EQ(w.busy.load(), 1u) << "handed on, never given up in between";

  DownloadJob none;
  EXPECT_EQ(w.take_next(0, &next, none), Take::end);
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
    Queued q;
    q.fill(w, {"1", "2", "1"});
    DownloadJob job;
    ASSERT_EQ(w.take(c.index, job), Take::job) << c.name;
    c.set(w);
    DownloadJob next;
    EXPECT_EQ(w.take_next(c.index, &job, next), c.expected) << c.name;
    EXPECT_EQ(w.busy.load(), 0u) << c.name;
    EXPECT_TRUE(w.active.empty()) << c.name;
  }
}

// A path listed twice waits while the first runs; the worker that ends the
// first may take the second straight away. Only such jobs are looked for
// among the running ones.
TEST(DownloadQueue, TheSamePathNeverRunsTwiceAtOnce) {
  Workers w;
  w.streams = 3;
  Queued q;
  q.fill(w, {"1", "1", "2"});
  EXPECT_TRUE(w.queue[0].shared);
  EXPECT_TRUE(w.queue[1].shared);
  EXPECT_FALSE(w.queue[2].shared);
  DownloadJob first, other;
  ASSERT_EQ(w.take(0, first), Take::job);
  EXPECT_EQ(w.active, std::unordered_set<std::string>{"@a/1"});
  ASSERT_EQ(w.take(1, other), Take::job);
  EXPECT_EQ(other.label(), "@a/2") << "the second of the path is passed over";
  DownloadJob none;
  EXPECT_EQ(w.take(2, none), Take::wait);
  EXPECT_EQ(w.busy.load(), 2u);

  DownloadJob again;
  ASSERT_EQ(w.take_next(0, &first, again), Take::job);
  EXPECT_EQ(again.label(), "@a/1");
  EXPECT_EQ(w.busy.load(), 2u);
  EXPECT_TRUE(w.queue.empty());
  w.release(again);
  EXPECT_TRUE(w.active.empty());
}

// Labels are compared whole, not by where they would collide: many jobs,
// two of which share a label, in another mod's folder too.
TEST(DownloadQueue, OnlyJobsOfOneLabelAreMarkedShared) {
  Workers w;
  Queued q;
  const std::string outer = "@o";
  std::deque<ManifestFile> files;
  for (int i = 0; i < 5000; ++i) {
    files.push_back(ManifestFile{"d/" + std::to_string(i), 1, ""});
    w.queue.push_back(DownloadJob{&files.back(), nullptr, &q.mod});
  }
  files.push_back(ManifestFile{"@a/d/17", 1, ""});  // the same file, through a mod around "@a"
  w.queue.push_back(DownloadJob{&files.back(), nullptr, &outer});
  const std::string around = "@o/@a";
  w.mark_shared();
  std::size_t shared = 0;
  for (const DownloadJob& j : w.queue) shared += j.shared;
  EXPECT_EQ(shared, 0u) << "@o/@a/d/17 is not @a/d/17";
  files.push_back(ManifestFile{"d/17", 1, ""});
  w.queue.push_back(DownloadJob{&files.back(), nullptr, &around});
  w.queue.push_back(DownloadJob{&files[17], nullptr, &q.mod});
  for (DownloadJob& j : w.queue) j.shared = false;
  w.mark_shared();
  std::vector<std::string> marked;
  for (const DownloadJob& j : w.queue)
    if (j.shared) marked.push_back(j.label());
  EXPECT_EQ(marked, (std::vector<std::string>{"@a/d/17", "@o/@a/d/17", "@o/@a/d/17", "@a/d/17"}));
}

}  // namespace
}  // namespace tavro::sync
