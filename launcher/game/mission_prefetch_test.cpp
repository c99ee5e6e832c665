/*
 * Tests the pauses after failed mission downloads, the marks a session list gets, single downloads
 * into the cache, and whole prefetch passes. The first groups drive FailedMissions and
 * mark_cached_missions directly, with clocks the tests move by hand. The later ones use a fake
 * community server and a temporary cache folder, and judge by the files on disk, the requests the
 * server counted, and the events and log lines sent. A mission is described by its name and the
 * bytes it should have, so serving other bytes under that name is how a bad download is staged.
 * Time moves just where a test adds to a clock, so checks one second before a pause ends and at
 * its end are exact.
 */
#include "launcher/game/mission_prefetch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "launcher/game/online_fixture.h"
#include "launcher/game/test_clocks.h"
#include "launcher/game/test_steam.h"
#include "tests/support/wait.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::test::LogCapture;
using tavro::test::Fault;
using tavro::test::sha256_hex;
using Names = std::vector<std::string>;

// Size and digest both come from `bytes`, so a test that serves or stores other bytes under the
// same name gets a mismatch without computing one. `installed` is true by default because a
// mission that isn't installed gets no marks and is not fetched; false and an empty value are
// passed to test just that.
service::SessionMission mission(std::string name, const std::string& bytes, std::optional<bool> installed = true) {
  service::SessionMission m;
  m.filename = std::move(name);
  m.size = bytes.size();
  m.sha256 = sha256_hex(bytes);
  m.installed = installed;
  return m;
}

service::Session session(std::int64_t id, std::vector<service::SessionMission> missions) {
  service::Session s;
  s.id = id;
  s.starts_at = "2026-01-01T18:00:00Z";
  s.missions = std::move(missions);
  return s;
}

// Flattens the marks of all sessions into one list in listing order, so an expected vector lines
// up with the missions as the test wrote them, across session borders.
std::vector<std::optional<bool>> marks(const std::vector<service::Session>& sessions) {
  std::vector<std::optional<bool>> out;
  for (const auto& s : sessions)
    for (const auto& m : s.missions) out.push_back(m.cached);
  return out;
}

using Texts = std::vector<std::optional<std::string>>;
// Like `marks`, keeps an empty entry for a mission without a mark. The position in the list is
// what ties a text to its mission, so skipping empties would shift the rest.
Texts prefetch_marks(const std::vector<service::Session>& sessions) {
  Texts out;
  for (const auto& s : sessions)
    for (const auto& m : s.missions) out.push_back(m.prefetch);
  return out;
}
Texts prefetch_errors(const std::vector<service::Session>& sessions) {
  Texts out;
  for (const auto& s : sessions)
    for (const auto& m : s.missions) out.push_back(m.prefetch_error);
  return out;
}

using test::TestClock;
using test::WallClock;

// The checked form of what `mission` lists: the same name and bytes give the same digest and size
// in both. That lets a test record a failure through a MissionFile and then expect the mark on the
// matching session entry.
MissionFile listing(const std::string& name, const std::string& bytes, std::int64_t session = 1) {
  return {name, sha256_hex(bytes), session, bytes.size()};
}

// The pause doubles from 5 minutes: 5, 10, 20, 40, and then 80 is cut to 60 and stays there. As
// the next failure comes when the last pause has just run out, this also shows that the count
// survives the end of a pause; were it dropped, the second round would wait 5 minutes again.
TEST(FailedMissions, APauseGrowsWithEachFailureUpToAnHour) {
  TestClock c;
  FailedMissions failures(c.clock());
  MissionFile m = listing("op.pbo", "op");
  EXPECT_FALSE(failures.paused(m));
  // Each failure comes as the pause before it ends.
  for (int minutes : {5, 10, 20, 40, 60, 60, 60}) {
    SCOPED_TRACE(minutes);
    failures.failed(m, "failed at " + std::to_string(minutes));
    // One second short of the end the mission still waits; at the exact end it is free. The end
    // itself is therefore outside the pause.
    c.now += std::chrono::minutes(minutes) - 1s;
    EXPECT_EQ(failures.paused(m), "failed at " + std::to_string(minutes));
    c.now += 1s;
    EXPECT_FALSE(failures.paused(m));
  }
}

// The key is the session with the file name in lower case, so a changed digest, a changed size or
// "OP.pbo" all meet the pause of "op.pbo", while session 2 has a pause of its own. Were the digest
// part of the key, a community that changed it on each call would never be made to wait.
TEST(FailedMissions, AMissionIsPausedBySessionAndNameWhateverItsListing) {
  TestClock c;
  FailedMissions failures(c.clock());
  MissionFile m = listing("op.pbo", "op", 1);
  failures.failed(m, "no");
  MissionFile other_digest = m;
  other_digest.sha256 = sha256_hex("po");
  MissionFile other_size = m;
  other_size.size = 3;
  for (const MissionFile& changed : {other_digest, other_size, listing("OP.pbo", "op")})
    EXPECT_EQ(failures.paused(changed), "no") << changed.filename << " " << changed.size;
  EXPECT_FALSE(failures.paused(listing("op.pbo", "op", 2))) << "the same file listed by another session";

  // Each further failure of the mission, listed anew, lengthens its one pause.
  c.now += 5min;
  // The second failure is noted through another digest but counts for the same mission, so the
  // pause is now 10 minutes for `m` as well.
  failures.failed(other_digest, "again");
  c.now += 10min - 1s;
  EXPECT_TRUE(failures.paused(m));
  c.now += 1s;
  EXPECT_FALSE(failures.paused(m));

  // Fetched or found in the cache: the pause and its count are gone.
  for (auto end : {&FailedMissions::fetched, &FailedMissions::found_in_cache}) {
    // In the first round this is the third failure in a row, in the second round the second one.
    // If ending the pause kept the count, "and again" would then wait 40 or 20 minutes, and the
    // check after 5 minutes would fail.
    failures.failed(m, "once more");
    (failures.*end)(other_size);
    EXPECT_FALSE(failures.paused(m));
    failures.failed(m, "and again");
    c.now += 5min;
    EXPECT_FALSE(failures.paused(m)) << "the first pause again, not the third";
  }
}

// The session's own pause is tested with names that are never repeated, since a name already held
// waits by its own pause instead. Three new names fail, then the rest of the session waits 5
// minutes; three more fail after that, and it waits 10, up to 60.
TEST(FailedMissions, ASessionThatListsNewNamesGetsAFewTriesAPause) {
  TestClock c;
  FailedMissions failures(c.clock());
  int name = 0;
  // The counter is shared by all calls, including those inside the expectations, so a name that
  // was merely asked about is not used again for a failure.
  auto next = [&](std::int64_t session = 1) { return listing("m" + std::to_string(name++) + ".pbo", "m", session); };
  // Each failure of a new name; the pause the session then waits.
  for (auto pause : {5min, 10min, 20min, 40min, 60min, 60min}) {
    SCOPED_TRACE(pause.count());
    for (unsigned i = 0; i < FailedMissions::kFreshTries; ++i) {
      MissionFile fresh = next();
      ASSERT_FALSE(failures.paused(fresh));
      failures.failed(fresh, "failed " + fresh.filename);
    }
    // Must be built before the expectations below, as they call `next` and move the counter on. In
    // the first round m0, m1 and m2 fail, so the text expected for m3 is "failed m2.pbo": a
    // waiting new name shows the session's latest failure.
    const std::string last = "failed m" + std::to_string(name - 1) + ".pbo";
    EXPECT_EQ(failures.paused(next()), last) << "its other new names wait with it";
    EXPECT_FALSE(failures.paused(next(2))) << "another session's don't";
    c.now += pause - 1s;
    EXPECT_EQ(failures.paused(next()), last);
    c.now += 1s;
  }

  // A name that downloads between them changes nothing of the session's
  // count: a good name listed first gives the others no tries again.
  c.now += 60min;
  TestClock d;
  FailedMissions fresh(d.clock());
  // Each turn uses three different names: one downloads, one is asked about, one fails. After
  // three turns the session has three failures of new names and three downloads, and the failures
  // alone decide that it waits.
  for (unsigned i = 0; i < FailedMissions::kFreshTries; ++i) {
    fresh.fetched(next());
    ASSERT_FALSE(fresh.paused(next()));
    fresh.failed(next(), "no");
  }
  fresh.fetched(next());
  EXPECT_EQ(fresh.paused(next()), "no") << "its new names wait with it";
  d.now += 5min;
  EXPECT_FALSE(fresh.paused(next()));
}

// Fills the record to its limit of 256 with pauses that end one second apart, so that the moment
// one place comes free can be hit exactly. A 257th mission must neither push out a waiting one nor
// slip past the limit.
TEST(FailedMissions, AFullRecordNeverFreesAMissionThatStillWaits) {
  TestClock c;
  FailedMissions failures(c.clock());
  // One mission a session, so no session waits for its names.
  auto nth = [](std::size_t i) { return listing("m.pbo", "m", static_cast<std::int64_t>(i)); };
  for (std::size_t i = 0; i < FailedMissions::kMaxEntries; ++i, c.now += 1s) failures.failed(nth(i), "no");
  const MissionFile newcomer = nth(FailedMissions::kMaxEntries);
  EXPECT_EQ(failures.paused(newcomer),
            "many other missions failed to download ahead, so this one waits its turn");
  // Noting this failure changes nothing: all 256 places are taken by pauses that still run, so the
  // loop below finds each of them in force.
  failures.failed(newcomer, "no");
  for (std::size_t i = 0; i < FailedMissions::kMaxEntries; ++i) ASSERT_EQ(failures.paused(nth(i)), "no") << i;

  // Once the first pause is over, that mission and the newcomer may be
  // tried; the newcomer's failure takes the place of the one whose pause
  // ended, and every other one still waits.
  c.now += FailedMissions::kFirstPause - FailedMissions::kMaxEntries * 1s;
  EXPECT_FALSE(failures.paused(nth(0)));
  EXPECT_FALSE(failures.paused(newcomer));
  failures.failed(newcomer, "no");
  EXPECT_EQ(failures.paused(newcomer), "no");
  for (std::size_t i = 1; i < FailedMissions::kMaxEntries; ++i) ASSERT_EQ(failures.paused(nth(i)), "no") << i;
  // Mission 0 lost its entry to the newcomer, so it waits here as a mission not held while the
  // record is full, not because of its own failure.
  EXPECT_TRUE(failures.paused(nth(0))) << "the record is full of waiting missions again";
}

// With a record, the pauses outlive the process: a start within a pause
// waits out the rest of it, with the count and the session's tries it had.
TEST(FailedMissions, ThePausesOutliveTheProcess) {
  tavro::test::TempDir dir;
  const fs::path record = dir / "failed.json";
  WallClock w;
  const MissionFile m = listing("op.pbo", "op", 1);
  // New names of session 2, kept apart from `m` in session 1 so that the count of one mission and
  // the tries of one session are checked separately.
  auto fresh = [](int i) { return listing("new" + std::to_string(i) + ".pbo", "x", 2); };
  {
    TestClock c;
    FailedMissions failures(c.clock(), record, w.clock());
    failures.failed(m, "first");
    // Both clocks move together, as they would in a running process. The steady clock times the
    // pause, while the wall clock is what a later start can compare with; moving one alone would
    // stage a clock that was set, which is the case at the end of this test.
    c.now += 5min;
    w.now += 5min;
    failures.failed(m, "second");  // 10 minutes now
    for (int i = 0; i < 2; ++i) failures.failed(fresh(i), "new name");
    c.now += 3min;
    w.now += 3min;
  }
  // The new start gets a steady clock with no relation to the old one, so the rest of the pause
  // has to come from the wall time in the record. Of the 10 minutes, 3 had passed, which leaves
  // the 7 checked below.
  TestClock c;
  c.now += 777h;  // a steady clock starts anywhere
  FailedMissions again(c.clock(), record, w.clock());
  EXPECT_EQ(again.paused(m), "second");
  EXPECT_FALSE(again.paused(fresh(9))) << "the session's third try is left";
  // Two failures of new names were recorded before the restart, so this third one uses up the
  // session's tries and its other new names begin to wait.
  again.failed(fresh(2), "third new name");
  EXPECT_EQ(again.paused(fresh(9)), "third new name") << "the session's tries were counted anew";
  c.now += 7min - 1s;
  EXPECT_TRUE(again.paused(m));
  c.now += 1s;
  EXPECT_FALSE(again.paused(m));
  // The third failure pauses for 20 minutes: the count came along.
  again.failed(m, "third");
  c.now += 20min - 1s;
  EXPECT_EQ(again.paused(m), "third");

  // Fetched at last: a later start finds no pause.
  again.fetched(m);
  FailedMissions later(c.clock(), record, w.clock());
  EXPECT_FALSE(later.paused(m));

  // A record written under a clock since put back, or by hand, pauses no
  // longer than the longest pause from now.
  {
    WallClock ahead = w;
    ahead.now += 24h;
    FailedMissions failures(c.clock(), dir / "ahead.json", ahead.clock());
    failures.failed(m, "ahead");
  }
  // Read with the clock 24 hours behind the one it was written under, the pause would seem to have
  // 24 hours and 5 minutes left. It is cut to 60 minutes from now, so a wrong clock can't hold a
  // mission back for a day.
  FailedMissions behind(c.clock(), dir / "ahead.json", w.clock());
  EXPECT_TRUE(behind.paused(m));
  c.now += FailedMissions::kLongestPause;
  EXPECT_FALSE(behind.paused(m));
}

// A damaged record counts as empty, with one warning, and the next failure writes it anew. The
// second object reads the same path to show that what was written can be read again.
TEST(FailedMissions, ARecordThatCantBeReadIsSaidAndStopsNothing) {
  tavro::test::TempDir dir;
  dir.write("failed.json", "{\"missions\":[{");
  core::test::LogCapture log;
  TestClock c;
  FailedMissions failures(c.clock(), dir / "failed.json");
  const MissionFile m = listing("op.pbo", "op", 1);
  EXPECT_FALSE(failures.paused(m));
  ASSERT_EQ(log.lines().size(), 1u);
  // `rfind` with position 0 matches at the start of the line or not at all. The end of the line is
  // left open because it carries the parser's own error text.
  EXPECT_EQ(log.lines()[0].rfind("WARN  couldn't read " + (dir / "failed.json").string() +
                                     ", so missions that failed to download ahead may be tried again at once: ",
                                 0),
            0u)
      << log.lines()[0];
  failures.failed(m, "no");
  FailedMissions again(c.clock(), dir / "failed.json");
  EXPECT_EQ(again.paused(m), "no") << "the record is whole again";
}

// Tells a mark of false (checked, and not in the cache) from no mark (can't be checked). The first
// session holds the former beside one true; in the second nothing can be checked, for want of an
// installed mission, a size, a digest, a plain file name or the .pbo ending.
TEST(MissionMarks, WhatCanBeCheckedIsMarked) {
  tavro::test::TempDir cache;
  cache.write("here.pbo", "here");
  // As long as the "new!" it is compared with, so the size matches and the digest has to tell the
  // two apart.
  cache.write("stale.pbo", "old!");
  auto upper = mission("here.pbo", "here");
  // A digest in upper-case hex must match too. The cast to unsigned char is needed because
  // `toupper` is undefined for negative values.
  for (char& c : *upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto no_size = mission("x.pbo", "x");
  no_size.size.reset();
  auto no_digest = mission("y.pbo", "y");
  no_digest.sha256.reset();
  auto huge = mission("huge.pbo", "");
  huge.size = kMaxPrefetchBytes + 1;
  std::vector<service::Session> sessions = {
      session(1, {upper, mission("stale.pbo", "new!"), mission("absent.pbo", "a"), huge}),
      session(2, {mission("here.pbo", "here", false), mission("here.pbo", "here", std::nullopt), no_size, no_digest,
                  mission("../here.pbo", "here"), mission("here.txt", "here")})};
  sessions[1].missions[0].cached = true;  // what the service sends never stays
  VerifiedMissions memo;
  mark_cached_missions(cache.path(), sessions, memo);
  using M = std::optional<bool>;
  EXPECT_EQ(marks(sessions), (std::vector<M>{true, false, false, false, M{}, M{}, M{}, M{}, M{}, M{}}));
  // Without a cache folder the ten marks are cleared, including those the call before had set, so
  // an old answer never outlives the folder it was about.
  mark_cached_missions(std::nullopt, sessions, memo);
  EXPECT_EQ(marks(sessions), std::vector<M>(10));
}

// The two later listings of new.pbo differ in what they get: NEW.pbo with other bytes has no mark,
// as the name is taken by another file, while session 2 lists the very same file and is marked as
// downloading, since one download serves both.
TEST(MissionMarks, AMissingMissionSaysWhatThePrefetchDoesAboutIt) {
  tavro::test::TempDir cache;
  cache.write("here.pbo", "here");
  TestClock c;
  FailedMissions failures(c.clock());
  VerifiedMissions memo;
  auto huge = mission("huge.pbo", "");
  huge.size = kMaxPrefetchBytes + 1;
  auto here = mission("here.pbo", "here");
  here.prefetch = "failed";  // what the service sends never stays
  here.prefetch_error = "from the service";
  std::vector<service::Session> sessions = {
      session(1, {here, mission("new.pbo", "new"), huge, mission("gone.pbo", "gone"), mission("NEW.pbo", "other"),
                  mission("not.pbo", "not", false)}),
      session(2, {mission("new.pbo", "new")})};
  failures.failed(listing("gone.pbo", "gone"), "the mission gone.pbo isn't available");
  // Recorded for a mission whose file is in the cache, so that marking alone, without a download,
  // has a pause to end.
  failures.failed(listing("here.pbo", "here"), "an earlier failure");

  mark_cached_missions(cache.path(), sessions, memo, &failures);
  using T = std::optional<std::string>;
  EXPECT_EQ(prefetch_marks(sessions), (Texts{T{}, "downloading", "too_large", "failed", T{}, T{}, "downloading"}))
      << "NEW.pbo is never fetched: new.pbo has that name";
  EXPECT_EQ(prefetch_errors(sessions), (Texts{T{}, T{}, T{}, "the mission gone.pbo isn't available", T{}, T{}, T{}}));
  EXPECT_FALSE(failures.paused(listing("here.pbo", "here"))) << "a file found in the cache ends its pause";

  c.now += FailedMissions::kFirstPause;
  mark_cached_missions(cache.path(), sessions, memo, &failures);
  EXPECT_EQ(sessions[0].missions[3].prefetch, "downloading") << "its pause is over";
  EXPECT_FALSE(sessions[0].missions[3].prefetch_error);

  mark_cached_missions(std::nullopt, sessions, memo, &failures);
  EXPECT_EQ(prefetch_marks(sessions), Texts(7));
}

// Budget is handed out in listing order to missions a pass would really fetch. With 2 files an
// hour and 1 spent, a.pbo gets the last one and b.pbo and c.pbo are held; here.pbo is cached and
// gone.pbo is paused, so neither uses any.
TEST(MissionMarks, WhatTheBudgetHoldsBackSaysWhy) {
  tavro::test::TempDir cache;
  cache.write("here.pbo", "here");
  TestClock c;
  FailedMissions failures(c.clock());
  VerifiedMissions memo;
  MissionBudget budget(cache / "fetched.json", {.files_per_hour = 2}, c.clock());
  std::vector<service::Session> sessions = {
      session(1, {mission("here.pbo", "here"), mission("gone.pbo", "gone"), mission("a.pbo", "a"),
                  mission("b.pbo", "b"), mission("c.pbo", "c")})};
  failures.failed(listing("gone.pbo", "gone"), "no");
  ASSERT_TRUE(budget.spent("https://c", 1).ok());
  // One download left this hour: the first mission the pass would fetch
  // takes it; what is cached or waits takes none.
  mark_cached_missions(cache.path(), sessions, memo, &failures, &budget, "https://c");
  using T = std::optional<std::string>;
  const std::string hour =
      "the launcher has fetched as much ahead from this community as it does in an hour, and fetches more once the "
      "hour is over";
  EXPECT_EQ(prefetch_marks(sessions), (Texts{T{}, "failed", "downloading", "held", "held"}));
  EXPECT_EQ(prefetch_errors(sessions), (Texts{T{}, "no", T{}, hour, hour}));
  mark_cached_missions(cache.path(), sessions, memo, &failures, &budget, "https://another");
  EXPECT_EQ(prefetch_marks(sessions), (Texts{T{}, "failed", "downloading", "downloading", "held"}))
      << "another community's budget is whole";

  // An hour after the download, the budget is whole again; the failed
  // mission's pause is over too, and it comes first.
  c.now += 1h;
  mark_cached_missions(cache.path(), sessions, memo, &failures, &budget, "https://c");
  EXPECT_EQ(prefetch_marks(sessions), (Texts{T{}, "downloading", "downloading", "held", "held"}));
}

// The limit is inclusive: exactly 512 MiB is fetched and one byte more is not. "Op.pbo" and
// "op.pbo" are one name, and the first listing wins with its own digest and session, so the two
// can't replace each other in turn.
TEST(MissionMarks, WhatIsFetchedAhead) {
  auto limit = mission("limit.pbo", "");
  limit.size = kMaxPrefetchBytes;
  auto over = mission("over.pbo", "");
  over.size = kMaxPrefetchBytes + 1;
  auto sessions = std::vector<service::Session>{
      session(1, {mission("Op.pbo", "first"), limit, over, mission("skip.pbo", "s", false)}),
      session(2, {mission("op.pbo", "second"), mission("b.pbo", "b")})};
  auto files = missions_to_prefetch(sessions);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename, "Op.pbo");
  EXPECT_EQ(files[0].sha256, sha256_hex("first"));
  EXPECT_EQ(files[0].session_id, 1);
  EXPECT_EQ(files[1].filename, "limit.pbo");
  EXPECT_EQ(files[2].filename, "b.pbo");
  EXPECT_EQ(files[2].session_id, 2);
}

// A signed-in state at the fake server with a cache path below a temporary folder. The cache
// folder itself is not made here, as some tests check when a download creates it; those that need
// it earlier make it themselves.
struct Download : ::testing::Test, test::Online {
  tavro::test::TempDir dir;
  fs::path cache = dir / "Arma 3/MPMissionsCache";
  VerifiedMissions memo;
  // Far more than these tests fetch.
  MissionBudget budget{dir / "fetched.json"};
  service::ApiClient api() { return core::signed_in_api(*state).value(); }
  MissionFile listed(const std::string& name, const std::string& bytes, std::int64_t session = 5) {
    return {name, sha256_hex(bytes), session, bytes.size()};
  }
  Result<Placed> fetch(const MissionFile& m) { return download_mission(api(), cache, m, memo); }
  // With the error code, a missing folder gives an empty iteration instead of an exception, so
  // this is false when no cache was ever made.
  bool any_part_left() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec))
      if (e.path().string().ends_with(".tavro-part")) return true;
    return false;
  }
};

// The server offers the file under its plain name, while the request has to carry it
// percent-encoded as UTF-8: the space becomes %20 and É becomes %C3%89. On disk the name keeps its
// plain form.
TEST_F(Download, CheckedFileTakesItsPlace) {
  fake.serve_file("/sessions/5/missions/Op Élan.pbo", "mission");
  EXPECT_EQ(fetch(listed("Op Élan.pbo", "mission")).value(), Placed::fetched);
  EXPECT_EQ(tavro::test::read_file(cache / "Op Élan.pbo"), "mission");
  EXPECT_FALSE(any_part_left());
  EXPECT_EQ(fake.last("/sessions/5/missions/*")->target, "/api/launcher/v1/sessions/5/missions/Op%20%C3%89lan.pbo");
  EXPECT_TRUE(is_mission_cached(cache, listed("Op Élan.pbo", "mission"), memo));
}

// The listing says 8 bytes. Seventeen bytes are refused as more than was listed, 6 bytes and a
// different 8 fail the final check. The mission already in the cache survives each of them,
// because the name changes hands only after the checks.
TEST_F(Download, WrongFilesNeverReachTheCache) {
  fs::create_directories(cache);
  std::ofstream(cache / "m.pbo") << "the old mission";
  struct Case {
    const char* name;
    std::string served;
    std::string error;
  };
  MissionFile m = listed("m.pbo", "expected");
  const Case cases[] = {
      {"longer", "expected and more", "saving m.pbo: the server sent more than the 8 bytes it listed"},
      {"shorter", "expect", "saving m.pbo: the download doesn't match the server's file"},
      {"another digest", "EXPECTED", "saving m.pbo: the download doesn't match the server's file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.serve_file("/sessions/5/missions/m.pbo", c.served);
    auto st = fetch(m);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), c.error);
    EXPECT_EQ(tavro::test::read_file(cache / "m.pbo"), "the old mission");
    EXPECT_FALSE(any_part_left());
  }
}

TEST_F(Download, APartialFileThatIsALinkIsNeverWrittenThrough) {
  fs::create_directories(cache);
  fs::path outside = dir.write("outside.txt", "the player's own file");
  // At the name this thread's download takes, and at one a process that
  // ended left.
  const std::string own = "m.pbo." + std::to_string(::getpid()) + "-" + std::to_string(::gettid()) + ".tavro-part";
  fs::create_symlink(outside, cache / own);
  fs::create_symlink(outside, cache / "m.pbo.999999999-1.tavro-part");
  fake.serve_file("/sessions/5/missions/m.pbo", "mission");
  ASSERT_TRUE(fetch(listed("m.pbo", "mission")).ok());
  EXPECT_EQ(tavro::test::read_file(outside), "the player's own file");
  // Renaming a link into place would leave the cache pointing at the player's file, so the result
  // must be a regular file and not merely read back correctly.
  EXPECT_FALSE(fs::is_symlink(cache / "m.pbo"));
  EXPECT_EQ(tavro::test::read_file(cache / "m.pbo"), "mission");
}

TEST_F(Download, TwoDownloadsOfOneMissionAtOnceNeitherFail) {
  // Two launchers on one game (or two threads of one): each writes a part
  // file of its own, and the second to finish finds the first's file in
  // place.
  const std::string bytes(3 << 20, 'm');
  fake.serve_file("/sessions/5/missions/m.pbo", bytes);
  // Both are under way before either can finish.
  fake.fault("/sessions/5/missions/m.pbo", tavro::test::Fault::stalled(1 << 20));
  std::optional<Result<Placed>> first, second;
  std::thread other([&] { first = fetch(listed("m.pbo", bytes)); });
  std::thread another([&] { second = fetch(listed("m.pbo", bytes)); });
  ASSERT_TRUE(tavro::test::wait_until([&] { return fake.count("/sessions/5/missions/m.pbo") == 2; }));
  fake.release();
  other.join();
  another.join();
  // Which of the two ends as fetched and which as found is left open, since that depends on
  // timing. The results are read after both joins, so they need no lock.
  ASSERT_TRUE(first->ok()) << first->error().to_string();
  ASSERT_TRUE(second->ok()) << second->error().to_string();
  EXPECT_EQ(tavro::test::read_file(cache / "m.pbo"), bytes);
  EXPECT_FALSE(any_part_left());
}

TEST_F(Download, APartFileOfAProcessThatEndedGoesOneOfARunningProcessStays) {
  fs::create_directories(cache);
  // The parent of the test process is surely running, so its part file must be left alone. The
  // number 999999999 is above any process id Linux hands out, so the other one can't belong to a
  // running process.
  const std::string running = "m.pbo." + std::to_string(::getppid()) + "-1.tavro-part";
  const std::string ended = "m.pbo.999999999-1.tavro-part";
  for (const auto& name : {running, ended, std::string("m.pbo.tavro-part"), std::string("other.pbo.999999999-1.tavro-part")})
    dir.write("Arma 3/MPMissionsCache/" + name, "part");
  fake.serve_file("/sessions/5/missions/m.pbo", "mission");
  ASSERT_TRUE(fetch(listed("m.pbo", "mission")).ok());
  EXPECT_TRUE(fs::exists(cache / running));
  EXPECT_FALSE(fs::exists(cache / ended));
  EXPECT_TRUE(fs::exists(cache / "m.pbo.tavro-part")) << "not a part file of this launcher's making";
  EXPECT_TRUE(fs::exists(cache / "other.pbo.999999999-1.tavro-part")) << "another mission's";
}

// One mission is followed through failure, pause, a file put in by hand, success and a new
// listing, with the server's request count as proof of what was really tried. "tampered" and
// "expected" are both 8 bytes long, so it is the digest that fails.
TEST_F(Download, AFailedMissionWaitsForItsPauseHoweverItIsListed) {
  fake.serve_file("/sessions/5/missions/m.pbo", "tampered");
  TestClock c;
  FailedMissions failures(c.clock());
  std::vector<service::Session> sessions = {session(5, {mission("m.pbo", "expected")})};
  auto pass = [&] { return refresh_mission_cache(api(), cache, sessions, budget, memo, failures); };
  auto gets = [&] { return fake.count("/sessions/5/missions/m.pbo"); };

  EXPECT_EQ(pass().failed.size(), 1u);
  c.now += FailedMissions::kFirstPause - 1s;
  auto skipped = pass();
  EXPECT_TRUE(skipped.fetched.empty() && skipped.failed.empty());
  EXPECT_EQ(gets(), 1u);
  c.now += 1s;
  EXPECT_EQ(pass().failed.size(), 1u);
  EXPECT_EQ(gets(), 2u);
  c.now += 10min - 1s;
  pass();
  EXPECT_EQ(gets(), 2u) << "the second pause is twice as long";

  // The right file put in the cache meanwhile ends the pause: once it is
  // gone again, the listing is tried at once, with the first pause.
  std::ofstream(cache / "m.pbo") << "expected";
  EXPECT_TRUE(pass().failed.empty());
  fs::remove(cache / "m.pbo");
  EXPECT_EQ(pass().failed.size(), 1u);
  EXPECT_EQ(gets(), 3u);
  c.now += FailedMissions::kFirstPause;
  fake.serve_file("/sessions/5/missions/m.pbo", "expected");
  EXPECT_EQ(pass().fetched, Names{"m.pbo"});

  // A success ends the count too: the next failure pauses the first pause.
  fs::remove(cache / "m.pbo");
  fake.serve_file("/sessions/5/missions/m.pbo", "tampered");
  EXPECT_EQ(pass().failed.size(), 1u);
  c.now += FailedMissions::kFirstPause;
  EXPECT_EQ(pass().failed.size(), 1u);
  // Three requests up to the failure after the file was removed, one that succeeded, and two
  // failures since. The last was the second in a row, so the new listing below waits 10 minutes
  // and not 5.
  EXPECT_EQ(gets(), 6u);

  // The community's new file, listed anew, waits out the mission's pause.
  fake.serve_file("/sessions/5/missions/m.pbo", "replaced");
  sessions = {session(5, {mission("m.pbo", "replaced")})};
  EXPECT_TRUE(pass().fetched.empty());
  EXPECT_EQ(gets(), 6u);
  c.now += 10min;
  EXPECT_EQ(pass().fetched, Names{"m.pbo"});
  EXPECT_EQ(gets(), 7u);
  EXPECT_EQ(tavro::test::read_file(cache / "m.pbo"), "replaced");
}

// Runs with exactly as many missions as the record holds and with one more, each with steady and
// with changing digests. The three passes are a minute apart, all within the first 5 minute pause,
// so nearly all tries must fall in the first pass.
TEST_F(Download, AFullRecordOfFailuresIsTriedAtMostOnceAPause) {
  // No mission is served: every download is refused. One mission a
  // session, each its own file, so the record's limit is what holds them
  // back.
  for (std::size_t listed : {FailedMissions::kMaxEntries, FailedMissions::kMaxEntries + 1}) {
    for (bool new_digests : {false, true}) {
      SCOPED_TRACE(std::to_string(listed) + (new_digests ? " listings, new digests each pass" : " listings"));
      TestClock c;
      FailedMissions failures(c.clock());
      fake.clear_requests();
      std::vector<std::size_t> tries;
      for (int n = 0; n < 3; ++n, c.now += 1min) {
        std::vector<service::Session> sessions;
        for (std::size_t i = 0; i < listed; ++i)
          sessions.push_back(session(static_cast<std::int64_t>(i + 1),
                                     {mission("m" + std::to_string(i) + ".pbo",
                                              new_digests ? "pass " + std::to_string(n) : "m")}));
        // A budget of its own each pass (its record too, which keeps the
        // hour's downloads): the record's limit is what is tested.
        fs::remove(dir / "fetched.json");
        MissionBudget unlimited(dir / "fetched.json", {.files_per_hour = 1000});
        auto result = refresh_mission_cache(api(), cache, sessions, unlimited, memo, failures);
        EXPECT_TRUE(result.fetched.empty());
        tries.push_back(result.failed.size());
      }
      // A refused download costs one request, and a mission that waits costs none.
      EXPECT_EQ(fake.count("/sessions/*"), tries[0] + tries[1] + tries[2]);
      if (listed == FailedMissions::kMaxEntries) {
        // When all of them fit in the record, the later passes try nothing. One mission too many
        // has no entry of its own, so the bounds below allow it a try.
        EXPECT_EQ(tries, (std::vector<std::size_t>{listed, 0, 0}));
      } else {
        EXPECT_GE(tries[0], FailedMissions::kMaxEntries);
        EXPECT_LE(tries[0], listed);
        EXPECT_LE(tries[1], 1u);
        EXPECT_LE(tries[2], 1u);
      }
    }
  }
}

TEST_F(Download, RefusalsLeaveNothingBehind) {
  auto st = fetch(listed("gone.pbo", "x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("the mission gone.pbo isn't available", 0), 0u) << st.error().to_string();
  EXPECT_FALSE(fs::exists(cache)) << "the folder is made only for a good reply";
  // With its tokens revoked the failure must carry the `unauthorized` marker, so a caller can tell
  // a lost sign-in from a mission that isn't there.
  fake.revoke_tokens();
  EXPECT_TRUE(fetch(listed("gone.pbo", "x")).error().is(Marker::unauthorized));
}

// The "missions-cached" event as the page reads it.
struct CachedEvent {
  Names fetched;
  std::vector<service::Session> sessions;
};
// The unnamed pointer carries no data; its type picks this overload for CachedEvent. Both fields
// are required, so an event that lacks one fails to read instead of passing as empty.
constexpr auto json_fields(const CachedEvent*) {
  using namespace json;
  return fields(required("fetched", &CachedEvent::fetched), required("sessions", &CachedEvent::sessions));
}

// A prefix with Arma's Local AppData, and sessions at the fake community.
struct Prefetch : ::testing::Test, test::Online {
  test::SteamHome h;
  fs::path cache;
  // Builds the folders a pass looks for: an installed Arma in a Steam library and its prefix with
  // "Arma 3" under Local AppData. One mission is in the cache already, one is served correctly,
  // and one is served with the right length but other bytes.
  Prefetch() {
    fs::path steam = h.native_steam();
    h.install_arma(steam);
    fs::path local = h.make_prefix(steam) / "pfx/drive_c/users/steamuser/AppData/Local";
    fs::create_directories(local / "Arma 3");
    cache = local / "Arma 3/MPMissionsCache";
    fs::create_directories(cache);
    std::ofstream(cache / "have.pbo") << "have";
    fake.serve_file("/sessions/1/missions/new.pbo", "new mission");
    fake.serve_file("/sessions/2/missions/bad.pbo", "tampered");
  }
  std::vector<service::Session> sessions() const {
    return {session(1, {mission("have.pbo", "have"), mission("new.pbo", "new mission")}),
            session(2, {mission("bad.pbo", "original")})};
  }
  TestClock c;
  FailedMissions failures{c.clock()};
  // Hands in the fixture's own record of failures. Without it the pass would use the one kept for
  // the configuration folder, whose pauses follow the real clock and not `c`.
  void pass(std::vector<service::Session> list) { emit_missions_cached(state, std::move(list), &failures); }
  // The one event the pass sent.
  CachedEvent event() {
    // Taking the events also empties the list, so a test can run a second pass and see what that
    // one sent. The early return keeps a wrong count from becoming an access out of range.
    auto events = t.app->take();
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1) return {};
    EXPECT_EQ(events[0].first, "missions-cached");
    auto read = json::from_text<CachedEvent>(events[0].second);
    EXPECT_TRUE(read.ok()) << events[0].second;
    return read ? *read : CachedEvent{};
  }
};

TEST_F(Prefetch, OnePassFetchesWhatIsMissing) {
  LogCapture log;
  pass(sessions());
  EXPECT_EQ(tavro::test::read_file(cache / "new.pbo"), "new mission");
  EXPECT_FALSE(fs::exists(cache / "bad.pbo")) << "a wrong digest is never moved into the cache";
  EXPECT_EQ(fake.count("/sessions/1/missions/have.pbo"), 0u);
  EXPECT_FALSE(state->prefetching());
  // The marks the page shows come with the event: the page need not ask
  // for the sessions again, which would start the next pass.
  CachedEvent e = event();
  EXPECT_EQ(e.fetched, Names{"new.pbo"});
  using T = std::optional<std::string>;
  EXPECT_EQ(marks(e.sessions), (std::vector<std::optional<bool>>{true, true, false}));
  EXPECT_EQ(prefetch_marks(e.sessions), (Texts{T{}, T{}, "failed"}));
  EXPECT_EQ(prefetch_errors(e.sessions),
            (Texts{T{}, T{}, "saving bad.pbo: the download doesn't match the server's file"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "WARN  couldn't fetch the mission bad.pbo ahead: saving bad.pbo: the download doesn't "
            "match the server's file");

  // have.pbo and new.pbo are in the cache now and bad.pbo is paused, so there is nothing to try,
  // and therefore no event and no second warning.
  pass(sessions());
  EXPECT_TRUE(t.app->take().empty()) << "a pass that tried nothing says nothing";
  EXPECT_EQ(fake.count("/sessions/2/missions/bad.pbo"), 1u) << "bad.pbo waits for its pause";
  EXPECT_EQ(log.lines().size(), 1u);
}

// The event depends on a download having been tried, not on one having succeeded; otherwise the
// page would go on showing the mission as downloading.
TEST_F(Prefetch, APassWhoseDownloadsAllFailedStillTellsThePage) {
  LogCapture log;
  pass({session(3, {mission("gone.pbo", "gone")})});
  CachedEvent e = event();
  EXPECT_TRUE(e.fetched.empty());
  EXPECT_EQ(prefetch_marks(e.sessions), Texts{"failed"});
  ASSERT_EQ(prefetch_errors(e.sessions).size(), 1u);
  EXPECT_EQ(prefetch_errors(e.sessions)[0]->rfind("the mission gone.pbo isn't available", 0), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARN  couldn't fetch the mission gone.pbo ahead: the mission gone.pbo isn't "
                                 "available",
                                 0),
            0u)
      << log.lines()[0];
}

// Three reasons for a pass to do nothing: the setting is off, another pass holds the slot, or
// nobody is signed in. The checks at the end cover all three at once: no request, no event and no
// log line.
TEST_F(Prefetch, NothingHappensWhenItShouldNot) {
  LogCapture log;
  core::Settings off = initial();
  off.prefetch_missions = false;
  rebuild(off);
  pass(sessions());

  rebuild(initial());
  // The flag identifies the pass that holds the slot. The pass turned away must not free a slot it
  // never got, and `end_prefetch` is then called with the same flag that took it.
  auto running = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(state->try_start_prefetch(running));  // another pass runs
  pass(sessions());
  EXPECT_TRUE(state->prefetching()) << "the running pass keeps its slot";
  state->end_prefetch(running);

  rebuild(initial());
  t.tokens->tokens.clear();
  pass(sessions());
  // This pass got as far as it could without a sign-in, and must not leave the slot taken, or no
  // later pass could start.
  EXPECT_FALSE(state->prefetching());

  EXPECT_EQ(fake.count("/sessions/*"), 0u);
  EXPECT_TRUE(t.app->take().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Prefetch, NoCacheFolderWithoutArmasFolder) {
  // Removes the "Arma 3" folder itself, not just the mission cache in it, as that folder is what
  // shows where the cache belongs. The pass must then ask the server for nothing and free its
  // slot.
  fs::remove_all(cache.parent_path());
  pass(sessions());
  EXPECT_EQ(fake.count("/sessions/*"), 0u);
  EXPECT_FALSE(state->prefetching());
}

}  // namespace
}  // namespace tavro::game
