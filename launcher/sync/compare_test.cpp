#include "launcher/sync/compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "launcher/sync/sync_test_support.h"

namespace tavro::sync {
namespace {

using test::digest_of;
using test::manifest_of;
using test::names_below;
using test::write_files;
using tavro::test::TempDir;

const std::atomic<bool> kNoCancel{false};

TEST(Hashing, Sha256OfFiles) {
  TempDir t;
  auto abc = sha256_file(t.write("abc", "abc"), kNoCancel);
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256_file(t.write("empty", ""), kNoCancel),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big(3 * kHashReadSize + 17, 'q');
  EXPECT_EQ(*sha256_file(t.write("big", big), kNoCancel), digest_of(big));
  EXPECT_FALSE(sha256_file(t / "missing", kNoCancel).ok());
}

TEST(Hashing, ACancelSetBeforeTheFirstReadEndsTheHash) {
  TempDir t;
  std::atomic<bool> cancel{true};
  auto r = sha256_file(t.write("empty", ""), cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(Marker::cancelled));
}

// A mod folder on disk with its manifest and a cache proving it.
struct ModDir {
  TempDir base;
  std::vector<std::pair<std::string, std::string>> files{{"addons/a.pbo", "alpha"}, {"b.txt", "bravo!"}};
  Manifest manifest = manifest_of("@mod", files);
  fs::path folder = base / "@mod";

  ModDir() { write_files(folder, files); }
  CachedFile entry_for(const std::string& path) {
    auto attr = file_attr(folder / path);
    return CachedFile{attr->size, attr->mtime, digest_of(tavro::test::read_file(folder / path))};
  }
  void write_cache(std::string version) {
    LocalCache c{std::move(version), {}};
    for (const auto& [p, _] : files) c.files[p] = entry_for(p);
    ASSERT_TRUE(write_local_cache(folder / kSyncCacheName, c).ok());
  }
};

TEST(CacheIsCurrent, NeedsTheVersionAndEveryListedFileUnchanged) {
  ModDir m;
  m.write_cache("v1");
  LocalCache cache = read_local_cache(m.folder);
  EXPECT_TRUE(cache_is_current(m.folder, cache, "v1"));
  EXPECT_FALSE(cache_is_current(m.folder, cache, "v2"));
  EXPECT_FALSE(cache_is_current(m.folder, cache, ""));
  EXPECT_FALSE(cache_is_current(m.folder, LocalCache{"v1", {}}, "v1")) << "an empty cache proves nothing";
  EXPECT_FALSE(cache_is_current(m.folder, LocalCache{"", cache.files}, "")) << "nor an empty version";

  write_files(m.folder, {{"b.txt", "bravo?"}});  // same size, new time
  timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ::utimensat(AT_FDCWD, (m.folder / "b.txt").c_str(), later, 0);
  EXPECT_FALSE(cache_is_current(m.folder, cache, "v1"));

  fs::remove(m.folder / "b.txt");
  fs::create_directory(m.folder / "b.txt");
  EXPECT_FALSE(cache_is_current(m.folder, cache, "v1")) << "a folder in a file's place";
}

TEST(CompareFiles, TrustsMatchingCacheEntriesExceptInVerifyMode) {
  ModDir m;
  // The cache claims the manifest's digest for a file whose bytes differ; its
  // size and time match, so only a verify comparison reads it.
  write_files(m.folder, {{"b.txt", "BRAVO!"}});
  m.write_cache("v1");
  LocalCache c = read_local_cache(m.folder);
  c.files["b.txt"].sha256 = m.manifest.files[1].sha256;
  ASSERT_TRUE(write_local_cache(m.folder / kSyncCacheName, c).ok());

  std::vector<std::string> hashed;
  HashCallback cb = [&](const std::string& p) { hashed.push_back(p); };
  auto normal = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, cb);
  ASSERT_TRUE(normal.ok()) << normal.error().to_string();
  EXPECT_TRUE(normal->fetch.empty());
  EXPECT_TRUE(hashed.empty());
  EXPECT_EQ(normal->folder, m.folder);
  EXPECT_EQ(normal->cache.size(), 2u);

  auto verify = compare_files(m.base.path(), m.manifest, CompareMode::verify, false, kNoCancel, cb);
  ASSERT_TRUE(verify.ok());
  ASSERT_EQ(verify->fetch.size(), 1u);
  EXPECT_EQ(verify->fetch[0].path, "b.txt");
  EXPECT_EQ(hashed, (std::vector<std::string>{"addons/a.pbo", "b.txt"}));
  EXPECT_EQ(verify->cache.count("addons/a.pbo"), 1u);
}

TEST(CompareFiles, WrongSizesAndUnprovenFilesInCacheOnlyModeAreFetchedUnhashed) {
  ModDir m;
  write_files(m.folder, {{"b.txt", "short"}});
  for (CompareMode mode : {CompareMode::cache_only, CompareMode::normal, CompareMode::verify}) {
    int hashes = 0;
    auto plan = compare_files(m.base.path(), m.manifest, mode, false, kNoCancel, [&](const std::string& p) {
      EXPECT_NE(p, "b.txt");
      ++hashes;
    });
    ASSERT_TRUE(plan.ok());
    std::vector<std::string> fetch;
    for (const auto& f : plan->fetch) fetch.push_back(f.path);
    if (mode == CompareMode::cache_only) {
      EXPECT_EQ(fetch, (std::vector<std::string>{"addons/a.pbo", "b.txt"})) << "no cache: nothing is proven";
      EXPECT_EQ(hashes, 0);
    } else {
      EXPECT_EQ(fetch, (std::vector<std::string>{"b.txt"}));
      EXPECT_EQ(hashes, 1);
    }
  }
}

TEST(CompareFiles, UpperCaseDigestsMatchAndAreKeptAsSpelt) {
  ModDir m;
  for (auto& f : m.manifest.files)
    std::transform(f.sha256.begin(), f.sha256.end(), f.sha256.begin(), ::toupper);
  auto plan = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, nullptr);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->fetch.empty());
  EXPECT_EQ(plan->cache.at("b.txt").sha256, m.manifest.files[1].sha256);
  EXPECT_EQ(plan->cache.at("b.txt").size, 6u);
}

TEST(CompareFiles, WhichStrayFilesAreRemoved) {
  ModDir m;
  write_files(m.folder, {{"b.txt.part", "partial of a manifest file"},
                         {"old/gone.pbo", "listed by the last sync"},
                         {"old/stray.part", "partial nobody owns"},
                         {".part", "a name that is only the extension"},
                         {"notes.txt", "the player's own"},
                         {"deep/er/x.bin", "stray"}});
  fs::create_directories(m.base / "outside");
  write_files(m.base / "outside", {{"y.bin", "behind a link"}});
  fs::create_directory_symlink(m.base / "outside", m.folder / "linkdir");
  fs::create_symlink(m.base / "outside" / "y.bin", m.folder / "link.bin");
  LocalCache previous{"v0", {{"old/gone.pbo", CachedFile{23, MtimeMs{1}, "aa"}}}};
  ASSERT_TRUE(write_local_cache(m.folder / kSyncCacheName, previous).ok());

  auto keep = compare_files(m.base.path(), m.manifest, CompareMode::verify, false, kNoCancel, nullptr);
  ASSERT_TRUE(keep.ok());
  EXPECT_EQ(names_below(m.folder, keep->unknown), (std::vector<std::string>{"old/gone.pbo", "old/stray.part"}));
  EXPECT_EQ(keep->carried.size(), 1u);
  EXPECT_EQ(keep->carried.at("old/gone.pbo"), previous.files.at("old/gone.pbo"));

  auto all = compare_files(m.base.path(), m.manifest, CompareMode::normal, true, kNoCancel, nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names_below(m.folder, all->unknown),
            (std::vector<std::string>{".part", "deep/er/x.bin", "notes.txt", "old/gone.pbo", "old/stray.part"}));
}

TEST(CompareFiles, FailuresEndTheComparison) {
  ModDir m;
  std::atomic<bool> cancel{true};
  auto c = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, cancel, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(Marker::cancelled));

  Manifest bad = m.manifest;
  bad.files[1].path = "../escape";
  auto u = compare_files(m.base.path(), bad, CompareMode::normal, false, kNoCancel, nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().to_string(), "the server sent an unsafe path: ../escape");

  bad = m.manifest;
  bad.folder = "@mod;x";
  EXPECT_FALSE(compare_files(m.base.path(), bad, CompareMode::normal, false, kNoCancel, nullptr).ok());
}

TEST(CompareFiles, AMissingFolderFetchesEverything) {
  TempDir t;
  Manifest m = manifest_of("@new", {{"a", "1"}, {"b/c", "22"}});
  auto plan = compare_files(t.path(), m, CompareMode::normal, true, kNoCancel, nullptr);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->fetch.size(), 2u);
  EXPECT_TRUE(plan->unknown.empty());
}

// What another mod of the sync holds inside a mod's folder (its own nested
// folder, files its manifest puts there) is neither unknown nor tidied away.
TEST(CompareFiles, WhatOtherModsHoldInsideIsLeftAlone) {
  TempDir t;
  write_files(t / "@in", {{"own.pbo", "x"}, {"@deeper/d.pbo", "d"}, {"theirs/t.pbo", "t"}, {"theirs/t.pbo.part", "p"},
                          {"stray.txt", "s"}});
  Neighbours nb;
  nb.add_folder("@deeper");
  nb.add_file("theirs/t.pbo");
  nb.add_file("coming/soon/c.pbo");
  auto plan = compare_files(t.path(), manifest_of("@in", {{"own.pbo", "x"}}), CompareMode::normal, true, kNoCancel,
                            nullptr, nb);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(names_below(t.path(), plan->unknown), std::vector<std::string>{"@in/stray.txt"});

  fs::create_directories(t / "@in/@deeper/empty");
  fs::create_directories(t / "@in/coming/soon");  // another mod's download is about to fill it
  fs::create_directories(t / "@in/theirs/empty");
  remove_empty_dirs(t / "@in", plan->neighbours);
  EXPECT_TRUE(fs::exists(t / "@in/@deeper/empty")) << "another mod's folder is not entered";
  EXPECT_TRUE(fs::exists(t / "@in/coming/soon"));
  EXPECT_FALSE(fs::exists(t / "@in/theirs/empty"));
}

TEST(SyncFolders, NestedAndSharedFolders) {
  TempDir t;
  fs::create_directories(t / "@x");
  fs::create_directory_symlink(t / "@x", t / "@x-link");
  SyncFolders folders(t.path());
  folders.add_mod(1, "Outer", "@outer");
  folders.add_mod(2, "Inner", "@outer/@inner");
  folders.add_mod(3, "X", "@x");
  folders.add_mod(4, "Link to X", "@x-link");
  folders.add_mod(1, "Outer again", "@outer");  // the same mod listed twice
  Manifest outer = manifest_of("@outer", {{"a.pbo", "a"}, {"@inner/shared.pbo", "s"}}, "v1", 1);
  folders.add_manifest(0, outer);

  EXPECT_EQ(folders.shared_folder(0), std::nullopt);
  EXPECT_EQ(folders.shared_folder(1), std::nullopt);
  ASSERT_TRUE(folders.shared_folder(3));
  EXPECT_EQ(folders.shared_folder(3)->to_string(),
            "the folder @x-link also holds the mod \"X\" of this server; each mod needs a folder of its own");

  Neighbours of_outer = folders.neighbours(0, t / "@outer");
  EXPECT_EQ(of_outer.folders, std::set<std::string>{"@inner"});
  Neighbours of_inner = folders.neighbours(1, t / "@outer/@inner");
  EXPECT_TRUE(of_inner.folders.empty());
  EXPECT_EQ(of_inner.files, (std::set<std::string>{"shared.pbo", "shared.pbo.part"}));
}

TEST(RemoveEmptyDirs, RemovesEmptyChainsFromTheDeepestUp) {
  TempDir t;
  fs::create_directories(t / "a" / "b" / "c");
  fs::create_directories(t / "keep" / "empty");
  t.write("keep/file", "x");
  remove_empty_dirs(t.path());
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_TRUE(fs::exists(t / "keep" / "file"));
  EXPECT_FALSE(fs::exists(t / "keep" / "empty"));
  EXPECT_TRUE(fs::exists(t.path()));
  remove_empty_dirs(t / "missing");
}

}  // namespace
}  // namespace tavro::sync
