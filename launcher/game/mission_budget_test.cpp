#include "launcher/game/mission_budget.h"

#include <gtest/gtest.h>

#include <iostream>

#include "launcher/core/test_state.h"
#include "launcher/game/mission_prefetch.h"
#include "launcher/game/online_fixture.h"
#include "launcher/game/test_clocks.h"
#include "tests/support/temp_dir.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::test::sha256_hex;

using test::TestClock;
using test::WallClock;

const std::string kHourSpent =
    "the launcher has fetched as much ahead from this community as it does in an hour, and fetches more once the "
    "hour is over";
const std::string kCacheFull =
    "the missions the launcher keeps in Arma's mission cache for this community take all the room it gives them";

TEST(MissionBudget, AWeekOfARealCommunitysSessionsFitsAtOnce) {
  // Two sessions a day with four missions each, of up to 30 MB, all listed
  // at once: the launcher's own limits hold none of them back.
  tavro::test::TempDir dir;
  MissionBudget budget(dir / "fetched.json");
  MissionBudget::Room room = budget.room("https://community", {});
  for (int mission = 0; mission < 7 * 2 * 4; ++mission) ASSERT_EQ(MissionBudget::take(room, 30'000'000), std::nullopt);
  // Nor does one mission of the largest size fetched ahead.
  room = budget.room("https://community", {});
  EXPECT_EQ(MissionBudget::take(room, kMaxPrefetchBytes), std::nullopt);
}

TEST(MissionBudget, AnHoursDownloadsAndBytes) {
  tavro::test::TempDir dir;
  TestClock c;
  MissionBudget budget(dir / "fetched.json", {.files_per_hour = 3, .bytes_per_hour = 100}, c.clock());
  ASSERT_TRUE(budget.spent("a", 40).ok());
  c.now += 10min;
  ASSERT_TRUE(budget.spent("a", 40).ok());
  MissionBudget::Room room = budget.room("a", {});
  EXPECT_EQ(room.files, 1u);
  EXPECT_EQ(room.bytes, 20u);
  EXPECT_EQ(MissionBudget::take(room, 21), kHourSpent) << "more bytes than are left";
  EXPECT_EQ(MissionBudget::take(room, 20), std::nullopt);
  EXPECT_EQ(MissionBudget::take(room, 0), kHourSpent) << "no download left, however small";
  room = budget.room("b", {});
  EXPECT_EQ(room.files, 3u) << "another community's budget is its own";
  EXPECT_EQ(room.bytes, 100u);

  // An hour after each download, it is given back.
  c.now += 50min - 1s;
  EXPECT_EQ(budget.room("a", {}).files, 1u);
  c.now += 1s;
  EXPECT_EQ(budget.room("a", {}).files, 2u);
  EXPECT_EQ(budget.room("a", {}).bytes, 60u);
  c.now += 10min;
  EXPECT_EQ(budget.room("a", {}).files, 3u);
}

struct Kept : ::testing::Test {
  tavro::test::TempDir dir;
  fs::path cache = dir / "cache";
  fs::path record = dir / "config/fetched.json";
  Kept() { fs::create_directories(record.parent_path()); }
  fs::path put(const std::string& name, std::size_t size) {
    fs::create_directories(cache);
    return dir.write("cache/" + name, std::string(size, 'x'));
  }
};

TEST_F(Kept, TheOldestFilesItPutThereMakeRoomNeverOthers) {
  MissionBudget budget(record, {.cache_files = 10, .cache_bytes = 25});
  fs::path a = put("a.pbo", 10), b = put("b.pbo", 10), own = put("own.pbo", 10), other = put("other.pbo", 10);
  ASSERT_TRUE(budget.placed("x", a).ok());
  ASSERT_TRUE(budget.placed("x", b).ok());
  ASSERT_TRUE(budget.placed("y", other).ok());

  // What is listed now stays: the room is what the rest leaves.
  EXPECT_EQ(budget.room("x", {}).cache_bytes, 25u);
  MissionBudget::Room room = budget.room("x", {a, b});
  EXPECT_EQ(room.cache_bytes, 5u);
  EXPECT_EQ(MissionBudget::take(room, 10), kCacheFull);

  // Ten more bytes: the oldest that isn't listed goes, from the disk too.
  ASSERT_TRUE(budget.make_room("x", 10, {a}, cache).ok());
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(budget.kept("x"), std::vector<fs::path>{a});
  // Twenty more: the listed one stays however little room is left.
  ASSERT_TRUE(budget.make_room("x", 20, {a}, cache).ok());
  EXPECT_TRUE(fs::exists(a));
  // Nothing listed: it goes too. The player's own file and another
  // community's never do.
  ASSERT_TRUE(budget.make_room("x", 20, {}, cache).ok());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(budget.kept("y"), std::vector<fs::path>{other});
}

TEST_F(Kept, AFileChangedSinceItWasPutThereIsForgottenNotRemoved) {
  MissionBudget budget(record, {.cache_files = 1});
  fs::path m = put("m.pbo", 10);
  ASSERT_TRUE(budget.placed("x", m).ok());
  // The game (or the player) wrote a file of that name since.
  put("m.pbo", 11);
  ASSERT_TRUE(budget.make_room("x", 1, {}, cache).ok());
  EXPECT_TRUE(fs::exists(m));
  EXPECT_TRUE(budget.kept("x").empty());
  // Nor is anything followed through a link put at its place.
  fs::path target = put("target.pbo", 10);
  fs::path n = put("n.pbo", 10);
  ASSERT_TRUE(budget.placed("x", n).ok());
  fs::remove(n);
  fs::create_symlink(target, n);
  ASSERT_TRUE(budget.make_room("x", 1, {}, cache).ok());
  EXPECT_TRUE(fs::is_symlink(n));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(Kept, TheRecordOutlivesTheProcess) {
  fs::path m = put("m.pbo", 10);
  {
    MissionBudget budget(record);
    ASSERT_TRUE(budget.placed("x", m).ok());
  }
  MissionBudget later(record, {.cache_files = 1});
  EXPECT_EQ(later.kept("x"), std::vector<fs::path>{m});
  EXPECT_EQ(later.room("x", {m}).cache_files, 0u);
  ASSERT_TRUE(later.make_room("x", 1, {}, cache).ok());
  EXPECT_FALSE(fs::exists(m));

  // A record that can't be read: what it named is not known as the
  // launcher's, so nothing of it is ever removed.
  fs::path n = put("n.pbo", 10);
  {
    MissionBudget budget(record);
    ASSERT_TRUE(budget.placed("x", n).ok());
  }
  dir.write("config/fetched.json", "{not json");
  core::test::LogCapture log;
  MissionBudget unread(record, {.cache_files = 1});
  ASSERT_TRUE(unread.make_room("x", 1, {}, cache).ok());
  EXPECT_TRUE(fs::exists(n));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARN  couldn't read " + record.string() +
                                     ", so the launcher forgets which missions it fetched ahead and fetches none for an hour: ",
                                 0),
            0u)
      << log.lines()[0];
}

// A record edited, restored or copied may name any file: only a plain
// file directly in the cache folder, under a valid mission name, is ever
// removed; any other entry is forgotten and its file left as it is.
TEST_F(Kept, OnlyAMissionFileDirectlyInTheCacheIsEverRemoved) {
  struct Row {
    const char* what;
    std::function<fs::path()> make;  // the file the entry names
  };
  const Row rows[] = {
      {"a file elsewhere", [&] { return dir.write("elsewhere/victim.pbo", "precious"); }},
      {"a path through \"..\"",
       [&] {
         dir.write("victim.pbo", "precious");
         put("x.pbo", 1);
         return cache / ".." / "victim.pbo";
       }},
      {"a file in a folder of the cache", [&] { return dir.write("cache/sub/x.pbo", "precious"); }},
      {"a file whose name is no mission's", [&] { return dir.write("cache/notes.txt", "precious"); }},
      {"a hidden file", [&] { return dir.write("cache/.x.pbo", "precious"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(record);
    MissionBudget budget(record, {.cache_files = 1});
    const fs::path named = row.make();
    ASSERT_TRUE(budget.placed("x", named).ok());
    ASSERT_TRUE(budget.make_room("x", 1, {}, cache).ok());
    EXPECT_EQ(tavro::test::read_file(named), "precious") << "removed";
    EXPECT_TRUE(budget.kept("x").empty()) << "still known as the launcher's";
    // Nor is it removed by a later start that reads the record.
    MissionBudget later(record, {.cache_files = 1});
    ASSERT_TRUE(later.make_room("x", 1, {}, cache).ok());
    EXPECT_TRUE(fs::exists(named));
  }
  // A folder named as a mission is forgotten too.
  fs::remove_all(record);
  MissionBudget budget(record, {.cache_files = 1});
  fs::path folder = put("f.pbo", 1);
  ASSERT_TRUE(budget.placed("x", folder).ok());
  fs::remove(folder);
  fs::create_directories(folder / "inside");
  ASSERT_TRUE(budget.make_room("x", 1, {}, cache).ok());
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(budget.kept("x").empty());
}

// The hour's downloads are counted across starts: a launcher started again
// (its steady clock starting anywhere) has what is left of the hour, no more.
TEST(MissionBudget, TheHoursDownloadsOutliveTheProcess) {
  tavro::test::TempDir dir;
  const fs::path record = dir / "fetched.json";
  const BudgetLimits limits{.files_per_hour = 3, .bytes_per_hour = 100};
  WallClock w;
  {
    TestClock c;
    MissionBudget budget(record, limits, c.clock(), w.clock());
    ASSERT_TRUE(budget.spent("a", 40).ok());
    c.now += 10min;
    w.now += 10min;
    // A download begun is counted before it ends: a start meanwhile has it.
    ASSERT_TRUE(budget.begin("a").ok());
  }
  TestClock later;
  later.now += 1000h;
  w.now += 5min;
  MissionBudget again(record, limits, later.clock(), w.clock());
  EXPECT_EQ(again.room("a", {}).files, 1u);
  EXPECT_EQ(again.room("a", {}).bytes, 60u);
  EXPECT_EQ(again.room("b", {}).files, 3u) << "another community's budget is its own";
  // Each download is given back an hour after it began.
  later.now += 45min - 1s;
  EXPECT_EQ(again.room("a", {}).files, 1u);
  later.now += 1s;
  EXPECT_EQ(again.room("a", {}).files, 2u);
  EXPECT_EQ(again.room("a", {}).bytes, 100u);
  later.now += 10min;
  EXPECT_EQ(again.room("a", {}).files, 3u);

  // A record written under a clock put back since (or by hand) counts from
  // now, for an hour at most.
  {
    TestClock c;
    WallClock ahead = w;
    ahead.now += 24h;
    MissionBudget budget(dir / "ahead.json", limits, c.clock(), ahead.clock());
    ASSERT_TRUE(budget.spent("a", 10).ok());
  }
  TestClock c;
  MissionBudget behind(dir / "ahead.json", limits, c.clock(), w.clock());
  EXPECT_EQ(behind.room("a", {}).files, 2u);
  c.now += 1h;
  EXPECT_EQ(behind.room("a", {}).files, 3u);
}

// A record that can't be read holds what it held unknown: the hour counts
// as spent for every community, also for a start within that hour.
TEST(MissionBudget, ARecordThatCantBeReadCountsTheHourAsSpent) {
  tavro::test::TempDir dir;
  const fs::path record = dir / "fetched.json";
  dir.write("fetched.json", R"({"missions":[],"downloads":[{"community":"a","at":)");
  core::test::LogCapture log;
  WallClock w;
  TestClock c;
  MissionBudget budget(record, {}, c.clock(), w.clock());
  EXPECT_EQ(budget.room("a", {}).files, 0u);
  EXPECT_EQ(budget.room("b", {}).bytes, 0u);
  EXPECT_EQ(log.lines().size(), 1u);
  // The record is whole again once something is kept in it; a start within
  // the hour still has nothing to fetch.
  ASSERT_TRUE(budget.placed("b", dir.write("cache/m.pbo", "m")).ok());
  c.now += 30min;
  w.now += 30min;
  TestClock later;
  MissionBudget again(record, {}, later.clock(), w.clock());
  EXPECT_EQ(again.room("a", {}).files, 0u);
  later.now += 30min;
  EXPECT_EQ(again.room("a", {}).files, BudgetLimits{}.files_per_hour);
  c.now += 30min;
  EXPECT_EQ(budget.room("a", {}).files, BudgetLimits{}.files_per_hour);
}

// A download whose begin can't be kept in the record isn't asked for.
TEST(MissionBudget, ADownloadThatCantBeCountedIsNotBegun) {
  tavro::test::TempDir dir;
  // The record's place is taken by a folder: nothing can be written there.
  fs::create_directories(dir / "fetched.json" / "x");
  MissionBudget budget(dir / "fetched.json");
  auto begun = budget.begin("a");
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().to_string().rfind("keeping the record of the missions fetched ahead in ", 0), 0u)
      << begun.error().to_string();
}

service::SessionMission mission(const std::string& name, const std::string& bytes) {
  service::SessionMission m;
  m.filename = name;
  m.size = bytes.size();
  m.sha256 = sha256_hex(bytes);
  m.installed = true;
  return m;
}

// Two hours of a community that lists missions under names new on every
// call, one pass every 30 s (the servers screen's refresh): whatever it
// lists, what the launcher downloads in any hour and what the cache holds
// stay within the budget.
struct Hostile : ::testing::Test, test::Online {
  tavro::test::TempDir dir;
  fs::path cache = dir / "Arma 3/MPMissionsCache";
};

TEST_F(Hostile, NewNamesOnEveryCallStayWithinTheBudget) {
  // The launcher's limits, its bytes scaled down so that the test moves
  // megabytes, not gigabytes.
  BudgetLimits limits;
  limits.bytes_per_hour = 8 << 20;
  limits.cache_bytes = 12 << 20;
  const std::string valid(512 << 10, 'v');
  enum class Valid { none, first, all };
  struct Row {
    const char* name;
    int sessions;
    int names;
    Valid valid;
  };
  const Row rows[] = {
      {"1 session x 5 names", 1, 5, Valid::none},
      {"10 x 5", 10, 5, Valid::none},
      {"300 x 1", 300, 1, Valid::none},
      {"1 x 5, a valid new name first", 1, 5, Valid::first},
      {"2 x 1, a valid new name a call", 2, 1, Valid::all},
  };
  const auto period = 30s;
  const int passes = 2 * 120;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache);
    fake.clear_faults();
    // Valid missions are those whose name starts with "v"; the others are
    // never served (404).
    for (int s = 1; s <= row.sessions; ++s)
      fake.serve_file("/sessions/" + std::to_string(s) + "/missions/v*", valid);
    TestClock c;
    FailedMissions failures(c.clock());
    VerifiedMissions memo;
    MissionBudget budget(dir / (std::string(row.name) + ".json"), limits, c.clock());
    struct Pass {
      std::chrono::steady_clock::time_point at;
      std::size_t downloads = 0;
      std::uint64_t bytes = 0;
    };
    std::vector<Pass> seen;
    std::uint64_t most_cache_bytes = 0, most_cache_files = 0, fetched = 0, failed = 0;
    for (int n = 0; n < passes; ++n, c.now += period) {
      std::vector<service::Session> sessions;
      for (int s = 1; s <= row.sessions; ++s) {
        service::Session session;
        session.id = s;
        session.starts_at = "2026-01-01T18:00:00Z";
        for (int i = 0; i < row.names; ++i) {
          const bool good = row.valid == Valid::all || (row.valid == Valid::first && i == 0);
          const std::string name = std::string(good ? "v" : "f") + std::to_string(n) + "-" + std::to_string(s) + "-" +
                                   std::to_string(i) + ".pbo";
          session.missions.push_back(mission(name, good ? valid : "never served"));
        }
        sessions.push_back(std::move(session));
      }
      const std::size_t asked = fake.count("/sessions/*");
      PrefetchResult result = refresh_mission_cache(core::signed_in_api(*state).value(), cache, sessions, budget,
                                                    memo, failures);
      seen.push_back({c.now, fake.count("/sessions/*") - asked, result.fetched.size() * valid.size()});
      fetched += result.fetched.size();
      failed += result.failed.size();
      std::uint64_t cache_bytes = 0, cache_files = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(cache, ec)) {
        ++cache_files;
        cache_bytes += e.file_size();
      }
      most_cache_bytes = std::max(most_cache_bytes, cache_bytes);
      most_cache_files = std::max(most_cache_files, cache_files);
    }
    // The most in any hour: every hour that ends at a pass.
    std::size_t most_downloads = 0, all_downloads = 0;
    std::uint64_t most_bytes = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      std::size_t downloads = 0;
      std::uint64_t bytes = 0;
      for (std::size_t j = 0; j <= i; ++j)
        if (seen[i].at - seen[j].at < 1h) {
          downloads += seen[j].downloads;
          bytes += seen[j].bytes;
        }
      most_downloads = std::max(most_downloads, downloads);
      most_bytes = std::max(most_bytes, bytes);
      all_downloads += seen[i].downloads;
    }
    std::cout << "[ figures  ] " << row.name << ": " << all_downloads << " downloads in 2 h, at most "
              << most_downloads << " and " << most_bytes << " bytes in an hour; the cache held at most "
              << most_cache_files << " files, " << most_cache_bytes << " bytes; " << failed << " failed\n";
    // A session's failing names are tried three times a pause, its pauses
    // 5, 10, 20, 40 and 60 minutes, whether or not another name of it
    // downloads: at most five rounds in two hours.
    EXPECT_LE(failed, 5u * FailedMissions::kFreshTries * static_cast<unsigned>(row.sessions));
    EXPECT_LE(most_downloads, limits.files_per_hour);
    EXPECT_LE(most_bytes, limits.bytes_per_hour);
    EXPECT_LE(most_cache_files, limits.cache_files);
    EXPECT_LE(most_cache_bytes, limits.cache_bytes);
    // The budget holds a community back, it doesn't shut it out: an hour's
    // worth of good missions comes in.
    if (row.valid == Valid::all) {
      EXPECT_GE(fetched, limits.bytes_per_hour / valid.size());
    } else if (row.valid == Valid::first) {
      EXPECT_GT(fetched, 0u);
    }
  }
}

// Started again on the same configuration folder, the launcher has what is
// left of the hour: two starts within an hour fetch no more than one.
TEST_F(Hostile, AStartAgainHasOnlyWhatIsLeftOfTheHour) {
  const BudgetLimits limits{.files_per_hour = 4};
  const std::string valid = "valid mission";
  fake.serve_file("/sessions/1/missions/v*", valid);
  WallClock w;
  int call = 0;
  // Each call lists two new valid names and one that is never served.
  auto listing = [&] {
    service::Session session;
    session.id = 1;
    session.starts_at = "2026-01-01T18:00:00Z";
    for (int i = 0; i < 2; ++i) session.missions.push_back(mission("v" + std::to_string(call) + "-" + std::to_string(i) + ".pbo", valid));
    session.missions.push_back(mission("failing.pbo", "never served"));
    ++call;
    return std::vector<service::Session>{session};
  };
  auto start = [&](TestClock& c, int passes) {
    FailedMissions failures(c.clock(), dir / "failed.json", w.clock());
    MissionBudget budget(dir / "fetched.json", limits, c.clock(), w.clock());
    VerifiedMissions memo;
    std::size_t asked = fake.count("/sessions/*");
    for (int n = 0; n < passes; ++n, c.now += 30s, w.now += 30s)
      refresh_mission_cache(core::signed_in_api(*state).value(), cache, listing(), budget, memo, failures);
    return fake.count("/sessions/*") - asked;
  };
  TestClock first;
  EXPECT_EQ(start(first, 4), limits.files_per_hour) << "the first start's hour";
  TestClock second;
  second.now += 500h;
  EXPECT_EQ(start(second, 4), 0u) << "a start within the hour fetched anew";
  // An hour after the first start, both are given back.
  w.now += 1h;
  TestClock third;
  EXPECT_GT(start(third, 1), 0u);
}

}  // namespace
}  // namespace tavro::game
