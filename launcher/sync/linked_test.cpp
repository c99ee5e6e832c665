/*
 * Checks the search for linked folders, the naming of their cache files, the full check against a
 * manifest and the quick check by version. The tests build real folders in a temporary directory,
 * and most run a check and then read back the cache file it left. The list of paths passed to the
 * hash callback shows which digests the check asked for, and so where it stopped. Several tests
 * depend on an earlier step in the same test having written a cache.
 */
#include "launcher/sync/linked.h"

#include <gtest/gtest.h>

#include "launcher/sync/sync_test_support.h"

namespace tavro::sync {
namespace {

using test::manifest_of;
using test::write_files;
using tavro::test::TempDir;

const std::atomic<bool> kNoCancel{false};

TEST(FindInLinkedDirs, ByFolderNameThenByIdPerSearchFolder) {
  TempDir t;
  fs::create_directories(t / "one" / "@ace");
  fs::create_directories(t / "one" / "463939057");
  fs::create_directories(t / "two" / "463939057");
  fs::create_directories(t / "three" / "5");
  // A plain file with the right name is passed over like the missing folder in the list, as only
  // existing directories count.
  t.write("four/@ace", "a file, not a folder");
  std::vector<fs::path> dirs{t / "one", t / "two", t / "three", t / "four", t / "missing"};
  EXPECT_EQ(find_in_linked_dirs(dirs, 463939057, "@ace"),
            (std::vector<fs::path>{t / "one" / "@ace", t / "one" / "463939057", t / "two" / "463939057"}));
  // An id of 0 is not searched for, so these two folders are found by their name alone.
  EXPECT_EQ(find_in_linked_dirs(dirs, 0, "463939057"),
            (std::vector<fs::path>{t / "one" / "463939057", t / "two" / "463939057"}));
  EXPECT_EQ(find_in_linked_dirs(dirs, 5, "5"), (std::vector<fs::path>{t / "three" / "5"}))
      << "a folder named like the id is listed once";
  EXPECT_TRUE(find_in_linked_dirs(dirs, -3, "-3").empty());
  // The name would lead from one search folder to its existing neighbour "one", but it is refused
  // before it is joined. Id 1 has no folder either.
  EXPECT_TRUE(find_in_linked_dirs(dirs, 1, "../one").empty());
}

// One cache file per folder: letter case makes another folder on Linux (a
// changed file in one must not be trusted by the other's cache), and a link
// is the folder it leads to.
TEST(LinkedCachePath, OneFilePerFolder) {
  TempDir t;
  fs::create_directories(t / "Mods" / "@x");
  fs::create_directories(t / "mods" / "@x");
  fs::create_directory_symlink(t / "Mods", t / "link");
  EXPECT_NE(linked_cache_path("/m", t / "Mods" / "@x"), linked_cache_path("/m", t / "mods" / "@x"));
  EXPECT_EQ(linked_cache_path("/m", t / "link" / "@x"), linked_cache_path("/m", t / "Mods" / "@x"));
  // These folders need not exist to get a cache path.
  fs::path a = linked_cache_path("/mods", "/Games/Workshop/@ACE");
  EXPECT_NE(a, linked_cache_path("/mods", "/games/workshop/@ace"));
  EXPECT_NE(a, linked_cache_path("/mods", "/Games/Workshop/@ACE2"));
  EXPECT_EQ(a.parent_path(), fs::path("/mods/.tavro-linked"));
  std::string name = a.filename().string();
  // 16 hex digits and the 5 characters of ".json" make 21.
  ASSERT_EQ(name.size(), 21u);
  EXPECT_EQ(name.substr(16), ".json");
  // The first character that is not a lowercase hex digit is the dot at place 16, so the whole
  // stem is hex.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
}

// A complete linked copy of a three-file mod, with a callback that records each path about to be
// hashed. The order of the members matters: mods and candidate are built from t, and manifest from
// files. The callback holds this, so a copied or moved object would still record into the first
// one.
struct LinkedCopy {
  TempDir t;
  fs::path mods = t / "mods";
  fs::path candidate = t / "workshop" / "@ace";
  std::vector<std::pair<std::string, std::string>> files{{"a.pbo", "aaaa"}, {"b.pbo", "bbbb"}, {"c.pbo", "cccc"}};
  Manifest manifest = manifest_of("@ace", files, "v3");
  std::vector<std::string> hashed;
  HashCallback cb = [this](const std::string& p) { hashed.push_back(p); };

  LinkedCopy() { write_files(candidate, files); }
  fs::path cache_file() const { return linked_cache_path(mods, candidate); }
  Result<bool> check(CompareMode mode) {
    return check_linked_folder(mods, candidate, manifest, mode, kNoCancel, cb);
  }
};

TEST(CheckLinkedFolder, ACompleteCopyIsProvenOnceAndThenKnownByItsCache) {
  LinkedCopy l;
  auto r = l.check(CompareMode::normal);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(l.hashed.size(), 3u);
  LocalCache cache = read_cache_file(l.cache_file());
  EXPECT_EQ(cache.version, "v3");
  EXPECT_EQ(cache.files.size(), 3u);
  EXPECT_FALSE(fs::exists(l.candidate / kSyncCacheName)) << "nothing is written into the player's folder";

  l.hashed.clear();
  // This passes only because the check above wrote a cache that fits every file by size and time;
  // in this mode a file without such an entry gives false.
  EXPECT_TRUE(*l.check(CompareMode::cache_only));
  EXPECT_TRUE(l.hashed.empty());
  core::SyncContext ctx{l.mods, {l.t / "workshop"}, false};
  service::ServerMod mod{7, "ACE", "@ace", 0, true, std::nullopt, std::string("v3")};
  // There is no folder named 7 and no @ace in the mods folder, so the answer comes from the linked
  // folder's name and the version stored with its cache.
  EXPECT_EQ(up_to_date_folder(ctx, mod), l.candidate);
}

TEST(CheckLinkedFolder, AMissingFileAnswersNoWithoutTouchingTheCache) {
  LinkedCopy l;
  fs::remove(l.candidate / "b.pbo");
  EXPECT_FALSE(*l.check(CompareMode::normal));
  // Sizes and existence are settled for the whole manifest before the first digest is asked for,
  // so even a.pbo, which is intact, is not hashed.
  EXPECT_TRUE(l.hashed.empty());
  EXPECT_FALSE(fs::exists(l.cache_file()));
}

TEST(CheckLinkedFolder, AChangedFileStopsTheCheckThere) {
  LinkedCopy l;
  // The new content is also four bytes long, so the file passes the size check and only its digest
  // gives it away.
  write_files(l.candidate, {{"b.pbo", "BBBB"}});
  EXPECT_FALSE(*l.check(CompareMode::normal));
  // The callback runs as the pass reaches a file, not when a helper hashes it, so c.pbo is absent
  // even if a helper got to it.
  EXPECT_EQ(l.hashed, (std::vector<std::string>{"a.pbo", "b.pbo"}));
  LocalCache cache = read_cache_file(l.cache_file());
  EXPECT_EQ(cache.version, "");
  // Two entries, a.pbo and the changed b.pbo: the pass records a file before it stops at it.
  ASSERT_EQ(cache.files.size(), 2u);
  EXPECT_EQ(cache.files.at("b.pbo").sha256, test::digest_of("BBBB")) << "the digest as found";
}

TEST(CheckLinkedFolder, CacheOnlyModeNeitherHashesNorWrites) {
  LinkedCopy l;
  // The copy is complete, but with no cache yet the first file is already unproven, and that
  // decides.
  EXPECT_FALSE(*l.check(CompareMode::cache_only));
  EXPECT_TRUE(l.hashed.empty());
  EXPECT_FALSE(fs::exists(l.cache_file()));
}

TEST(UpToDateFolder, QuickCheckRules) {
  TempDir t;
  fs::path mods = t / "mods";
  std::vector<std::pair<std::string, std::string>> files{{"a.pbo", "aaaa"}};
  write_files(mods / "@own", files);
  write_files(t / "linked" / "@own", files);
  write_files(t / "linked" / "@far", files);
  core::SyncContext ctx{mods, {t / "linked"}, false};
  std::atomic<bool> never{false};
  // Compares the folder with a manifest made from the same files and stores the result as its sync
  // cache under version v1. A failed ASSERT leaves only this lambda, not the test around it.
  auto prove = [&](const fs::path& folder, const std::string& name) {
    auto plan = compare_files(folder.parent_path(), manifest_of(name, files, "v1"), CompareMode::normal, false,
                              never, nullptr);
    ASSERT_TRUE(plan.ok());
    ASSERT_TRUE(write_sync_cache(folder / kSyncCacheName, "v1", plan->cache).ok());
  };
  prove(mods / "@own", "@own");
  // The linked copy of @own is proven as well, so a later answer of none for @own is not for want
  // of a current copy elsewhere.
  ASSERT_TRUE(*check_linked_folder(mods, t / "linked" / "@own", manifest_of("@own", files, "v1"),
                                   CompareMode::normal, never, nullptr));
  ASSERT_TRUE(*check_linked_folder(mods, t / "linked" / "@far", manifest_of("@far", files, "v1"),
                                   CompareMode::normal, never, nullptr));

  auto mod = [](std::string folder, std::optional<std::string> version) {
    return service::ServerMod{1, "M", std::move(folder), 0, true, std::nullopt, std::move(version)};
  };
  EXPECT_EQ(up_to_date_folder(ctx, mod("@own", "v1")), mods / "@own");
  EXPECT_EQ(up_to_date_folder(ctx, mod("@own", std::nullopt)), std::nullopt);
  EXPECT_EQ(up_to_date_folder(ctx, mod("@own", "v2")), std::nullopt)
      << "a folder in the mods folder that isn't current is not looked for elsewhere";
  EXPECT_EQ(up_to_date_folder(ctx, mod("@far", "v1")), t / "linked" / "@far");
  // Seen from the mods folder this path leads to the proven @far, so it is the refusal of the name
  // that gives none.
  EXPECT_EQ(up_to_date_folder(ctx, mod("../linked/@far", "v1")), std::nullopt);
  EXPECT_EQ(up_to_date_folder(ctx, mod("@far;x", "v1")), std::nullopt);
  ctx.remove_unknown_files = true;
  // The version fits both the own folder and its linked twin, yet neither is given: an existing
  // own folder ends the search even when the setting rules it out.
  EXPECT_EQ(up_to_date_folder(ctx, mod("@own", "v1")), std::nullopt);
  // The same setting leaves a mod without an own folder unaffected.
  EXPECT_EQ(up_to_date_folder(ctx, mod("@far", "v1")), t / "linked" / "@far");

  ASSERT_TRUE(write_local_cache(mods / "@empty" / kSyncCacheName, LocalCache{"v1", {}}).ok());
  EXPECT_EQ(up_to_date_folder(ctx, mod("@empty", "v1")), std::nullopt) << "a mod without files is never current";
}

TEST(LinkedModFolder, AFolderInTheModsFolderWins) {
  LinkedCopy l;
  core::SyncContext ctx{l.mods, {l.t / "workshop"}, false};
  auto found = linked_mod_folder(ctx, l.manifest, CompareMode::normal, kNoCancel, l.cb);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, l.candidate);

  fs::create_directories(l.mods / "@ace");
  l.hashed.clear();
  // In verify mode the cache from the first call is not used, so examining the candidate would
  // have hashed its files. The empty list therefore shows that it was not examined.
  found = linked_mod_folder(ctx, l.manifest, CompareMode::verify, kNoCancel, l.cb);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_TRUE(l.hashed.empty()) << "no linked folder is examined, even for an empty own folder";
}

TEST(CheckLinkedFolder, ALargeCopyIsDecidedByItsFirstFaultInManifestOrder) {
  TempDir t;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1500; ++i) files.emplace_back("p/" + std::to_string(i), "bytes " + std::to_string(i));
  fs::path candidate = t / "workshop" / "@big";
  write_files(candidate, files);
  Manifest manifest = manifest_of("@big", files, "v9");
  auto check = [&](const Manifest& m, std::vector<std::string>* hashed = nullptr) {
    return check_linked_folder(t / "mods", candidate, m, CompareMode::normal, kNoCancel, [&](const std::string& p) {
      if (hashed) hashed->push_back(p);
    });
  };

  // Two faults, at places 3 and 1000, looked at on several threads: the lower one has to win
  // whichever is met first. Here that is the missing file, so the unsafe path behind it raises no
  // error.
  Manifest missing_first = manifest;
  missing_first.files[3].path = "p/none";
  missing_first.files[1000].path = "../p/1000";
  auto no = check(missing_first);
  ASSERT_TRUE(no.ok()) << "a missing file before the refused path answers no";
  EXPECT_FALSE(*no);
  // The same faults swapped: now the unsafe path comes first, and the answer is an error that
  // names it.
  Manifest refused_first = manifest;
  refused_first.files[3].path = "../p/3";
  refused_first.files[1000].path = "p/none";
  auto refused = check(refused_first);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "the server sent an unsafe path: ../p/3");
  // Both checks ended at the size stage, ahead of the cache write.
  EXPECT_FALSE(fs::exists(linked_cache_path(t / "mods", candidate)));

  // One changed file: helpers hash past it, but the check stops there.
  write_files(candidate, {{"p/800", "BYTES 800"}});
  std::vector<std::string> hashed;
  auto changed = check(manifest, &hashed);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  // Files 0 to 800 make 801 calls, the last for the changed file itself.
  ASSERT_EQ(hashed.size(), 801u);
  EXPECT_EQ(hashed.back(), "p/800");
  LocalCache cache = read_cache_file(linked_cache_path(t / "mods", candidate));
  EXPECT_EQ(cache.version, "");
  EXPECT_EQ(cache.files.size(), 801u);
  // Digests that helpers made past the stop are not recorded, since only files the pass reached
  // enter the cache.
  EXPECT_EQ(cache.files.count("p/801"), 0u);
  EXPECT_EQ(cache.files.at("p/800").sha256, test::digest_of("BYTES 800"));
}

}  // namespace
}  // namespace tavro::sync
