/*
 * Exercises the folder lookup, the name rules and the digest memo against real files in temporary
 * directories. The fixture writes a file and returns the listing that matches it. To tell a
 * remembered digest from a fresh hash, tests swap a file's bytes but keep its size and time: if it
 * is still accepted, the memo answered.
 */
#include "launcher/game/mission_cache.h"

#include <gtest/gtest.h>

#include "launcher/sync/hashing.h"
#include "tests/support/temp_dir.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

TEST(MissionCache, Folder) {
  tavro::test::TempDir local;
  EXPECT_EQ(missions_cache_dir(local.path()), std::nullopt);
  local.write("Arma 3", "a file, not a folder");
  EXPECT_EQ(missions_cache_dir(local.path()), std::nullopt);
  fs::remove(local / "Arma 3");
  fs::create_directories(local / "Arma 3");
  EXPECT_EQ(missions_cache_dir(local.path()), local / "Arma 3/MPMissionsCache") << "the cache itself need not exist";
}

// The long names sit on either side of the limit: 196 + 4 bytes is exactly 200 and passes, 197 + 4
// is 201 and fails. C2 85 is valid UTF-8 for the control character U+0085, while FF can't occur in
// UTF-8 at all.
TEST(MissionCache, FileNames) {
  for (std::string name : std::initializer_list<std::string>{"m.pbo", "M.PBO", "Op Élan.Altis.pbo", "a.b.pbo",
                                                             std::string(196, 'x') + ".pbo"})
    EXPECT_TRUE(valid_mission_file_name(name)) << name;
  for (std::string name : std::initializer_list<std::string>{
           "", ".pbo", "mission.pbo.txt", ".hidden.pbo", "a..b.pbo", "dir/x.pbo", "dir\\x.pbo", "x:y.pbo", "a*b.pbo",
           "a?.pbo", "a|b.pbo", "a<b>.pbo", "q\".pbo", "tab\t.pbo", "del\x7F.pbo", "c1\xC2\x85.pbo", "bad\xFF.pbo",
           std::string(197, 'x') + ".pbo"})
    EXPECT_FALSE(valid_mission_file_name(name)) << name;
}

// Each test gets its own folder and memo, so no digest carries over from another test or from the
// process's memo.
struct Cached : ::testing::Test {
  tavro::test::TempDir cache;
  VerifiedMissions memo;
  MissionFile put(const std::string& name, const std::string& bytes) {
    cache.write(name, bytes);
    sync::Sha256 h;
    h.update(bytes);
    return {name, h.digest(), 1, bytes.size()};
  }
  // Rewrites a file with other bytes of the same length, keeping its time.
  void tamper(const std::string& name, const std::string& bytes) {
    // The time has to be read before the write, which would otherwise replace it.
    auto t = fs::last_write_time(cache / name);
    cache.write(name, bytes);
    fs::last_write_time(cache / name, t);
  }
};

TEST_F(Cached, SizeAndDigest) {
  MissionFile m = put("op.pbo", "mission bytes");
  EXPECT_TRUE(is_mission_cached(cache.path(), m, memo));
  MissionFile wrong_size = m;
  wrong_size.size += 1;
  EXPECT_FALSE(is_mission_cached(cache.path(), wrong_size, memo));
  MissionFile wrong_digest = m;
  // Swaps the first hex digit for one that surely differs. The size still matches, so the digest
  // remembered from the first check is what refuses this listing.
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
  EXPECT_FALSE(is_mission_cached(cache.path(), wrong_digest, memo));
  MissionFile missing = m;
  missing.filename = "other.pbo";
  EXPECT_FALSE(is_mission_cached(cache.path(), missing, memo));
  // A directory with a valid mission name: the file kind refuses it before its size is asked for.
  fs::create_directories(cache / "dir.pbo");
  missing.filename = "dir.pbo";
  EXPECT_FALSE(is_mission_cached(cache.path(), missing, memo));
}

TEST_F(Cached, RememberedUntilTheFileTimeChanges) {
  MissionFile m = put("op.pbo", "original");
  ASSERT_TRUE(is_mission_cached(cache.path(), m, memo));
  // Both texts are 8 bytes long, so the size check can't notice the change.
  tamper("op.pbo", "changed!");
  EXPECT_TRUE(is_mission_cached(cache.path(), m, memo)) << "same size and time: the remembered digest counts";
  fs::last_write_time(cache / "op.pbo", fs::last_write_time(cache / "op.pbo") + std::chrono::seconds(5));
  EXPECT_FALSE(is_mission_cached(cache.path(), m, memo)) << "a new time makes it hashed again";
}

TEST_F(Cached, HowManyAreListedNeverMakesAFileHashedAgain) {
  // More files than the memo tidies at: each one, tampered with its size and
  // time kept, is still judged by the digest remembered for it, so none was
  // hashed again.
  const std::size_t files = VerifiedMissions::kFirstTidy + 44;
  std::vector<MissionFile> listed;
  for (std::size_t i = 0; i < files; ++i) listed.push_back(put("m" + std::to_string(i) + ".pbo", "mission"));
  // These 300 inserts cross the first tidy: at 256 entries nothing is dropped, as every file is
  // still there unchanged, and the next tidy moves to 512.
  for (const MissionFile& m : listed) ASSERT_TRUE(is_mission_cached(cache.path(), m, memo)) << m.filename;
  for (const MissionFile& m : listed) tamper(m.filename, "MISSION");
  for (const MissionFile& m : listed) EXPECT_TRUE(is_mission_cached(cache.path(), m, memo)) << m.filename;

  // What goes is only what no longer stands for a file: once the memo has
  // doubled, the entries of files removed meanwhile are dropped.
  for (std::size_t i = 0; i < files; ++i) fs::remove(cache / listed[i].filename);
  std::size_t added = 0;
  // Runs until an insert leaves the memo smaller than before. From 300 entries, 212 new files
  // bring it to 512; the next insert tidies away the 300 removed ones and adds its own, leaving
  // 213. The cap of 1200 ends the test if no tidy ever shrinks the memo.
  for (std::size_t before = 0; memo.size() >= before; ++added) {
    ASSERT_LT(added, 4 * files) << "the memo only grows";
    before = memo.size();
    ASSERT_TRUE(is_mission_cached(cache.path(), put("n" + std::to_string(added) + ".pbo", "new"), memo));
  }
  // `added` has counted the insert that set off the tidy too, so both sides are 213 here.
  EXPECT_EQ(memo.size(), added) << "only the entries of the removed files go";
}

}  // namespace
}  // namespace tavro::game
