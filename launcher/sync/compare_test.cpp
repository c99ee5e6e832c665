/*
 * Tests that drive the sync's comparison code against real files in temporary folders. Small
 * fixtures put a mod folder, its manifest and a sync cache on disk, a test alters a file, a time
 * or the cache, and then the plan, the hashing callbacks or the quick check's answer are held
 * against values worked out from the file's index or from a second, slower way of getting them.
 * Much of what is checked is order: callbacks and fetches must follow the manifest although the
 * work is spread over threads. The last tests turn to hashing ahead and to the thread budget,
 * which must be whole again once the work ends.
 */
#include "launcher/sync/compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "launcher/platform/files.h"
#include "launcher/sync/sync_test_support.h"

namespace tavro::sync {
namespace {

using test::digest_of;
using test::manifest_of;
using test::names_below;
using test::write_files;
using tavro::test::TempDir;

const std::atomic<bool> kNoCancel{false};

// Known digests cover the plain case, and the empty file shows that reading no bytes still gives a
// digest rather than an error.
TEST(Hashing, Sha256OfFiles) {
  TempDir t;
  auto abc = sha256_file(t.write("abc", "abc"), kNoCancel);
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256_file(t.write("empty", ""), kNoCancel),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length is 17 bytes past three times kHashReadSize, so the content is larger than that size
  // and not a whole multiple of it. A loop that dropped or repeated a short last piece would give
  // another digest.
  std::string big(3 * kHashReadSize + 17, 'q');
  EXPECT_EQ(*sha256_file(t.write("big", big), kNoCancel), digest_of(big));
  EXPECT_FALSE(sha256_file(t / "missing", kNoCancel).ok());
}

TEST(Hashing, ACancelSetBeforeTheFirstReadEndsTheHash) {
  TempDir t;
  std::atomic<bool> cancel{true};
  // An empty file has no content to work through, so this succeeds only if the flag is looked at
  // before the end of the file is found. A check made only after a block of data would return the
  // empty digest instead.
  auto r = sha256_file(t.write("empty", ""), cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(Marker::cancelled));
}

// A mod folder on disk with its manifest and a cache proving it.
struct ModDir {
  // The order of the members matters: manifest is built from files and folder from base, and C++
  // initialises members in the order they are declared.
  TempDir base;
  std::vector<std::pair<std::string, std::string>> files{{"addons/a.pbo", "alpha"}, {"b.txt", "bravo!"}};
  Manifest manifest = manifest_of("@mod", files);
  fs::path folder = base / "@mod";

  ModDir() { write_files(folder, files); }
  // Makes an entry that matches the file as it stands on disk now, digest included. The file must
  // exist, since the attributes are used without a test.
  CachedFile entry_for(const std::string& path) {
    auto attr = file_attr(folder / path);
    return CachedFile{attr->size, attr->mtime, digest_of(tavro::test::read_file(folder / path))};
  }
  // Call this after the last change to the files, or the entries will not match them. The failing
  // ASSERT inside leaves only this function, not the test that called it.
  void write_cache(std::string version) {
    LocalCache c{std::move(version), {}};
    for (const auto& [p, _] : files) c.files[p] = entry_for(p);
    ASSERT_TRUE(write_local_cache(folder / kSyncCacheName, c).ok());
  }
};

// One true answer comes first, so that each later false one can be put down to the single thing
// changed: the version, the entries, a file's time or its kind.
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
  // The first time is the access time, left alone by UTIME_OMIT; the second sets the last write to
  // 2,000,000,000 seconds after the epoch. Set by hand, it differs from the cached time even when
  // the rewrite falls in the same millisecond as the first write.
  timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ::utimensat(AT_FDCWD, (m.folder / "b.txt").c_str(), later, 0);
  EXPECT_FALSE(cache_is_current(m.folder, cache, "v1"));

  fs::remove(m.folder / "b.txt");
  // The path exists again, so a check that asked only whether something is there would not notice;
  // the kind has to be compared too.
  fs::create_directory(m.folder / "b.txt");
  EXPECT_FALSE(cache_is_current(m.folder, cache, "v1")) << "a folder in a file's place";
}

TEST(CompareFiles, TrustsMatchingCacheEntriesExceptInVerifyMode) {
  ModDir m;
  // The cache claims the manifest's digest for a file whose bytes differ; its
  // size and time match, so only a verify comparison reads it.
  write_files(m.folder, {{"b.txt", "BRAVO!"}});
  // Written after b.txt was replaced, so the entry has the size and time of the new bytes. Its
  // digest is then swapped for the manifest's, which leaves the digest as the one false part of
  // the entry.
  m.write_cache("v1");
  LocalCache c = read_local_cache(m.folder);
  c.files["b.txt"].sha256 = m.manifest.files[1].sha256;
  ASSERT_TRUE(write_local_cache(m.folder / kSyncCacheName, c).ok());

  std::vector<std::string> hashed;
  HashCallback cb = [&](const std::string& p) { hashed.push_back(p); };
  auto normal = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, cb);
  ASSERT_TRUE(normal.ok()) << normal.error().to_string();
  // Both files pass on their entries, so the wrong bytes of b.txt go unseen. That is the price of
  // trusting size and time, and the reason verify exists.
  EXPECT_TRUE(normal->fetch.empty());
  EXPECT_TRUE(hashed.empty());
  EXPECT_EQ(normal->folder, m.folder);
  EXPECT_EQ(normal->cache.size(), 2u);

  auto verify = compare_files(m.base.path(), m.manifest, CompareMode::verify, false, kNoCancel, cb);
  ASSERT_TRUE(verify.ok());
  ASSERT_EQ(verify->fetch.size(), 1u);
  EXPECT_EQ(verify->fetch[0]->path, "b.txt");
  // Verify announces both files, in manifest order, though the cache has a matching entry for
  // each.
  EXPECT_EQ(hashed, (std::vector<std::string>{"addons/a.pbo", "b.txt"}));
  EXPECT_TRUE(verify->cache.contains("addons/a.pbo"));
}

TEST(CompareFiles, WrongSizesAndUnprovenFilesInCacheOnlyModeAreFetchedUnhashed) {
  ModDir m;
  // "short" has 5 bytes where the manifest says 6, so the size alone settles that b.txt must be
  // fetched and hashing it would be wasted work. No cache is written in this test.
  write_files(m.folder, {{"b.txt", "short"}});
  for (CompareMode mode : {CompareMode::cache_only, CompareMode::normal, CompareMode::verify}) {
    int hashes = 0;
    auto plan = compare_files(m.base.path(), m.manifest, mode, false, kNoCancel, [&](const std::string& p) {
      EXPECT_NE(p, "b.txt");
      ++hashes;
    });
    ASSERT_TRUE(plan.ok());
    std::vector<std::string> fetch;
    for (const auto* f : plan->fetch) fetch.push_back(f->path);
    if (mode == CompareMode::cache_only) {
      EXPECT_EQ(fetch, (std::vector<std::string>{"addons/a.pbo", "b.txt"})) << "no cache: nothing is proven";
      EXPECT_EQ(hashes, 0);
    } else {
      // Without a cache, a.pbo has the right size but no proof, so both other modes hash it once
      // and find it right. In cache_only the same file is fetched, as nothing may be hashed to
      // prove it.
      EXPECT_EQ(fetch, (std::vector<std::string>{"b.txt"}));
      EXPECT_EQ(hashes, 1);
    }
  }
}

// Hex digits may come in either case. The comparison has to ignore case, while the new cache entry
// takes the manifest's spelling rather than that of the digest just computed.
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

// Without remove_unknown, only files the sync can be held to account for are listed: those in the
// previous cache and partial downloads that belong to no manifest file. With it, every stray is
// listed, except the partial of a manifest file and links.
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
  // The entry's size fits the 23 bytes on disk but its time of 1 ms does not. It still makes the
  // file known: what counts here is that the cache names the path, not that the entry matches.
  LocalCache previous{"v0", {{"old/gone.pbo", CachedFile{23, MtimeMs{1}, "aa"}}}};
  ASSERT_TRUE(write_local_cache(m.folder / kSyncCacheName, previous).ok());

  auto keep = compare_files(m.base.path(), m.manifest, CompareMode::verify, false, kNoCancel, nullptr);
  ASSERT_TRUE(keep.ok());
  // Verify ignores the cache as proof, yet still uses it to tell which strays an earlier sync put
  // there. b.txt.part is absent because b.txt is in the manifest, and ".part" because there is no
  // file name before the extension.
  EXPECT_EQ(names_below(m.folder, keep->unknown), (std::vector<std::string>{"old/gone.pbo", "old/stray.part"}));
  EXPECT_EQ(keep->carried.size(), 1u);
  // The old entry is carried over exactly as it was, even with a time that does not match the
  // file.
  EXPECT_EQ(keep->carried.at("old/gone.pbo"), previous.files.at("old/gone.pbo"));

  auto all = compare_files(m.base.path(), m.manifest, CompareMode::normal, true, kNoCancel, nullptr);
  ASSERT_TRUE(all.ok());
  // Everything but b.txt.part is now listed. Neither link appears, nor does y.bin, which can be
  // reached only through one.
  EXPECT_EQ(names_below(m.folder, all->unknown),
            (std::vector<std::string>{".part", "deep/er/x.bin", "notes.txt", "old/gone.pbo", "old/stray.part"}));
}

TEST(CompareFiles, FailuresEndTheComparison) {
  ModDir m;
  // The flag is set before the call, so the comparison must return the cancelled error rather than
  // an empty or partial plan.
  std::atomic<bool> cancel{true};
  auto c = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, cancel, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(Marker::cancelled));

  Manifest bad = m.manifest;
  // The path climbs out of the mod's folder. The whole comparison fails instead of skipping the
  // entry, so no plan exists that could write there.
  bad.files[1].path = "../escape";
  auto u = compare_files(m.base.path(), bad, CompareMode::normal, false, kNoCancel, nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().to_string(), "the server sent an unsafe path: ../escape");

  bad = m.manifest;
  // The folder name comes from the manifest as well and has to pass a check of its own; here all
  // the file paths are good and the name alone ends the comparison.
  bad.folder = "@mod;x";
  EXPECT_FALSE(compare_files(m.base.path(), bad, CompareMode::normal, false, kNoCancel, nullptr).ok());
}

// A first sync has no folder yet. Listing it must count as finding nothing, not as an error, even
// when unknown files are to be removed.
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
  // This file is not on disk. Naming it is enough to keep the folders on the way to it.
  nb.add_file("coming/soon/c.pbo");
  auto plan = compare_files(t.path(), manifest_of("@in", {{"own.pbo", "x"}}), CompareMode::normal, true, kNoCancel,
                            nullptr, nb);
  ASSERT_TRUE(plan.ok());
  // With remove_unknown set, anything not protected would show up here. The partial
  // theirs/t.pbo.part is spared too, though only t.pbo was named: a neighbour's file brings its
  // partial with it.
  EXPECT_EQ(names_below(t.path(), plan->unknown), std::vector<std::string>{"@in/stray.txt"});

  fs::create_directories(t / "@in/@deeper/empty");
  fs::create_directories(t / "@in/coming/soon");  // another mod's download is about to fill it
  fs::create_directories(t / "@in/theirs/empty");
  // The empty folders were made after the comparison, which does not matter here, as this form
  // reads the disk itself. theirs/empty goes because naming a file protects the folders leading to
  // it, not others beside it.
  remove_empty_dirs(t / "@in", plan->neighbours);
  EXPECT_TRUE(fs::exists(t / "@in/@deeper/empty")) << "another mod's folder is not entered";
  EXPECT_TRUE(fs::exists(t / "@in/coming/soon"));
  EXPECT_FALSE(fs::exists(t / "@in/theirs/empty"));
}

// A folder inside a mod's folder that holds a sync cache was proven as a mod
// of its own (synced for another server, say): removing unknown files and
// tidying never reach into it.
TEST(CompareFiles, AFolderHoldingASyncCacheIsAnotherModsAndLeftAlone) {
  TempDir t;
  write_files(t / "@out", {{"own.pbo", "x"}, {"stray.txt", "s"}, {"sub/@in/in.pbo", "i"}, {"sub/@in/deep/d.pbo", "d"}});
  // The cache lists no files. Its presence alone marks the folder as another mod's, with no
  // neighbour named and at a depth of two levels.
  ASSERT_TRUE(write_local_cache(t / "@out/sub/@in" / kSyncCacheName, LocalCache{"1", {}}).ok());
  fs::create_directories(t / "@out/sub/@in/empty");
  fs::create_directories(t / "@out/gone/empty");
  auto plan = compare_files(t.path(), manifest_of("@out", {{"own.pbo", "x"}}), CompareMode::normal, true, kNoCancel,
                            nullptr);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(names_below(t.path(), plan->unknown), std::vector<std::string>{"@out/stray.txt"});
  remove_empty_dirs(t / "@out", plan->neighbours);
  EXPECT_TRUE(fs::exists(t / "@out/sub/@in/empty")) << "another mod's folder is not entered";
  // gone holds only the folder empty, so it can be removed only after that one; going from the
  // deepest up clears both in one call.
  EXPECT_FALSE(fs::exists(t / "@out/gone"));
}

// The calls below use positions in the order mods were added, from 0, not the mod ids: position 3
// is the mod with id 4. Folders are compared by where they lead, so a link and its target count as
// one folder.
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

  // The mod with id 1 was added again at position 4 with the same folder. The same id does not
  // count as a second mod, so nothing is shared. Nor is a folder inside another one shared, as
  // position 1 shows.
  EXPECT_EQ(folders.shared_folder(0), std::nullopt);
  EXPECT_EQ(folders.shared_folder(1), std::nullopt);
  ASSERT_TRUE(folders.shared_folder(3));
  EXPECT_EQ(folders.shared_folder(3)->to_string(),
            "the folder @x-link also holds the mod \"X\" of this server; each mod needs a folder of its own");

  Neighbours of_outer = folders.neighbours(0, t / "@outer");
  // Neighbour names are relative to the folder asked about, so "@outer/@inner" becomes "@inner".
  EXPECT_EQ(of_outer.folders, std::set<std::string>{"@inner"});
  Neighbours of_inner = folders.neighbours(1, t / "@outer/@inner");
  EXPECT_TRUE(of_inner.folders.empty());
  // Of the outer manifest, only the file that falls inside @inner matters here. It loses the
  // "@inner/" prefix and brings its partial name along; a.pbo lies outside and is left out.
  EXPECT_EQ(of_inner.files, (std::set<std::string>{"shared.pbo", "shared.pbo.part"}));
}

// Other servers' mods are other mods too: a folder any listed server names
// inside a mod's folder is left alone, and its own folder is not its
// neighbour. Only this sync's mods can share a folder with each other.
TEST(SyncFolders, FoldersOtherServersList) {
  TempDir t;
  fs::create_directories(t / "@outer/opt");
  fs::create_directory_symlink(t / "@outer/opt", t / "@optlink");
  // The names cover each outcome: the mod's own folder, one inside it, a link leading inside it,
  // one elsewhere, and two unacceptable names, which add nothing and cause no failure.
  SyncFolders folders(t.path(), {"@outer", "@outer/@inner", "@optlink", "@elsewhere", "bad;name", "../up"});
  folders.add_mod(1, "Outer", "@outer");
  EXPECT_EQ(folders.shared_folder(0), std::nullopt);
  // "@optlink" shows up as "opt", the place it leads to. "@inner" is there although no such folder
  // exists on disk.
  EXPECT_EQ(folders.neighbours(0, t / "@outer").folders, (std::set<std::string>{"@inner", "opt"}));
}

// The result is compared unsorted, so the listing must give the very order a single walk gives,
// even if folders are read in parallel. 3 and 11 share no factor, so the 3000 files fill all 33
// subfolders with about 90 each.
TEST(CompareFiles, ALargeFolderIsListedInTheOrderOfOneDepthFirstWalk) {
  TempDir t;
  Manifest m = manifest_of("@walk", {{"kept/a.pbo", "a"}});
  fs::path folder = t / "@walk";
  write_files(folder, {{"kept/a.pbo", "a"}});
  std::vector<std::pair<std::string, std::string>> strays;
  for (int i = 0; i < 3000; ++i)
    strays.emplace_back("s" + std::to_string(i % 3) + "/" + std::to_string(i % 11) + "/f" + std::to_string(i), "x");
  strays.emplace_back("top.bin", "x");
  write_files(folder, strays);
  // The link points at the folder that contains it; following it would list the same files again
  // and again.
  fs::create_directory_symlink(folder / "s0", folder / "s0/link");
  auto plan = compare_files(t.path(), m, CompareMode::normal, true, kNoCancel, nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // The platform's own depth-first walk, folders entered where they stand.
  std::vector<fs::path> expected;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory() && it->path() != folder / "kept/a.pbo") expected.push_back(it->path());
  }
  // Guards the expected list itself: 3000 files and top.bin make 3001, so an expectation that
  // missed some could not pass by matching an equally short plan.
  EXPECT_EQ(expected.size(), strays.size());
  EXPECT_EQ(plan->unknown, expected);
}

// Listings are judged one by one. Each wrong one adds a fetch, but does not take away the entry a
// right one made; among right ones the later replaces the earlier.
TEST(CompareFiles, APathListedTwiceKeepsTheEntryOfItsLastRightListing) {
  ModDir m;
  m.write_cache("v1");
  ManifestFile a = m.manifest.files[0];
  ManifestFile upper = a, wrong = a;
  std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
  // Only the digest changes and the size stays right, so this listing is turned down by its digest
  // and not by the cheaper size test.
  wrong.sha256 = digest_of("other bytes");
  struct Case { std::vector<ManifestFile> listed; std::string kept; std::size_t fetched; };
  // For example, {wrong, upper} fetches the file once for the first listing, and the second still
  // records it with the upper-case digest. {a, upper} fetches nothing, and the later spelling is
  // the one kept.
  const Case cases[] = {
      {{a, wrong}, a.sha256, 1},
      {{wrong, upper}, upper.sha256, 1},
      {{a, upper}, upper.sha256, 0},
      {{upper, a}, a.sha256, 0},
  };
  for (CompareMode mode : {CompareMode::normal, CompareMode::verify}) {
    for (const auto& c : cases) {
      Manifest twice = m.manifest;
      twice.files = c.listed;
      auto plan = compare_files(m.base.path(), twice, mode, false, kNoCancel, nullptr);
      ASSERT_TRUE(plan.ok());
      ASSERT_TRUE(plan->cache.contains(a.path));
      EXPECT_EQ(plan->cache.at(a.path).sha256, c.kept);
      EXPECT_EQ(plan->fetch.size(), c.fetched);
    }
  }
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
  // A folder that is not there is no error; the test passes as long as nothing is thrown.
  remove_empty_dirs(t / "missing");
}

// After a mod's sync its folder is tidied by what the comparison's listing
// found, without reading every folder again: the listed folders left empty
// go, deepest first (also those its removals emptied); what other mods hold
// there stays, no link is followed, and no folder is read (one that
// appeared since stays until the next sync lists it).
TEST(RemoveEmptyDirs, TheListedFoldersLeftEmptyGo) {
  TempDir t;
  const fs::path mod = t / "@m";
  write_files(mod, {{"own.pbo", "x"}, {"keep/deep/f.pbo", "f"}, {"old/stale.pbo", "s"}, {"@deeper/d.pbo", "d"}});
  for (const char* dir : {"a/b/c", "coming/soon", "@deeper/empty", "x/y", "keep/empty"})
    fs::create_directories(mod / dir);
  fs::create_directories(t / "outside/y");
  LocalCache previous{"1", {{"old/stale.pbo", CachedFile{1, MtimeMs{1}, "x"}}}};
  ASSERT_TRUE(write_local_cache(mod / kSyncCacheName, previous).ok());
  Neighbours nb;
  nb.add_folder("@deeper");
  nb.add_file("coming/soon/c.pbo");
  // remove_unknown is off, so stale.pbo is listed only because the previous cache names it.
  auto plan = compare_files(t.path(), manifest_of("@m", {{"own.pbo", "x"}, {"keep/deep/f.pbo", "f"}}),
                            CompareMode::normal, false, kNoCancel, nullptr, nb);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(names_below(t.path(), plan->unknown), std::vector<std::string>{"@m/old/stale.pbo"});
  // Stands in for the removal at the end of a sync. It has to come before the tidying, as it is
  // what leaves the folder old empty.
  for (const auto& p : plan->unknown) fs::remove(p);
  fs::remove(mod / "x/y");
  fs::remove(mod / "x");
  // The listing still names x and x/y, but x now leads to outside, which also has an empty y.
  // Removing "x/y" by its path alone would delete outside/y.
  fs::create_directory_symlink(t / "outside", mod / "x");
  // Empty as well, but made after the listing, so it is not among plan->folders and must stay.
  fs::create_directories(mod / "late/empty");

  remove_empty_listed_dirs(plan->folder, plan->folders, plan->neighbours);
  for (const char* gone : {"a", "old", "keep/empty"}) EXPECT_FALSE(fs::exists(mod / gone)) << gone;
  for (const char* stays : {"own.pbo", "keep/deep/f.pbo", "@deeper/empty", "coming/soon", "late/empty"})
    EXPECT_TRUE(fs::exists(mod / stays)) << stays;
  EXPECT_TRUE(fs::exists(t / "outside/y")) << "a link is not followed";
  EXPECT_TRUE(fs::is_symlink(mod / "x"));
}

// ---- the files of one mod on every core ----

// A mod of `n` files spread over several chunks of the parallel look:
// file i is missing (i % 5 == 0), of the wrong size (1), proven by the cache
// (2), right but unknown to the cache (3), or of the right size with other
// bytes (4).
struct BigMod {
  TempDir base;
  fs::path folder = base / "@big";
  Manifest manifest;
  // Paths and contents follow from the index: file 7 is d0/f7 with the text "content 7", and as 7
  // % 5 is 2 the cache proves it. Tests can therefore work out what should happen to a file from
  // its number alone.
  explicit BigMod(std::size_t n) {
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < n; ++i)
      files.emplace_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i), "content " + std::to_string(i));
    manifest = manifest_of("@big", files);
    LocalCache cache{"v1", {}};
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [path, content] = files[i];
      switch (i % 5) {
        case 0: break;
        // One byte longer than the manifest says, so the size gives it away; case 4 keeps the
        // length, so only hashing can.
        case 1: write_files(folder, {{path, content + "!"}}); break;
        case 4: write_files(folder, {{path, std::string(content.size(), 'x')}}); break;
        default: write_files(folder, {{path, content}});
      }
      if (i % 5 == 2) {
        auto attr = file_attr(folder / path);
        cache.files[path] = CachedFile{attr->size, attr->mtime, manifest.files[i].sha256};
      }
    }
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from its function and does
    // not compile in a constructor.
    EXPECT_TRUE(write_local_cache(folder / kSyncCacheName, cache).ok());
  }
  // Keeps manifest order, so the result can be compared directly with what was hashed or fetched,
  // and the order is checked along with the content.
  std::vector<std::string> paths_where(const std::function<bool(std::size_t)>& pick) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < manifest.files.size(); ++i)
      if (pick(i)) out.push_back(manifest.files[i].path);
    return out;
  }
};

// The quick check reads the cache file itself; its answers are those of
// the whole reading, for a cache as the launcher writes it and any other.
TEST(CacheIsCurrent, ACacheFileAnswersAsTheCacheItHolds) {
  BigMod m(1703);
  // Lists every file on disk as it is, those of the wrong size or bytes too: this check compares
  // files with the cache, not with the manifest. The digest "x" does no harm, as no file is
  // hashed.
  LocalCache cache{"v1", {}};
  for (std::size_t i = 0; i < m.manifest.files.size(); ++i) {
    if (i % 5 == 0) continue;
    const auto& path = m.manifest.files[i].path;
    auto attr = file_attr(m.folder / path);
    cache.files[path] = CachedFile{attr->size, attr->mtime, "x"};
  }
  // The quotes in this name must be escaped in JSON, so the key as written differs from the path
  // on disk. Reading straight from the text has to undo that before looking the file up.
  write_files(m.folder, {{"d\xC3\xA9 \"q\"/f", "x"}, {"top", "yz"}});
  for (const char* p : {"d\xC3\xA9 \"q\"/f", "top"}) {
    auto attr = file_attr(m.folder / p);
    cache.files[p] = CachedFile{attr->size, attr->mtime, "x"};
  }
  fs::path file = m.base / "cache.json";
  // Gives both checks the same cache, one in memory and one as a file, requires them to agree and
  // returns the answer, so each call below tests the two at once.
  auto answers = [&](const LocalCache& c, const std::string& version) {
    EXPECT_TRUE(write_local_cache(file, c).ok());
    bool whole = cache_is_current(m.folder, c, version);
    EXPECT_EQ(cache_file_is_current(m.folder, file, version), whole) << version;
    return whole;
  };
  EXPECT_TRUE(answers(cache, "v1"));
  EXPECT_FALSE(answers(cache, "v2"));
  EXPECT_FALSE(answers(cache, ""));
  EXPECT_FALSE(answers(LocalCache{"v1", {}}, "v1"));
  // 1, 999 and 1702 are not multiples of 5, so those files exist and have entries. The change
  // therefore alters an entry near the start, the middle or the end of the manifest rather than
  // adding one.
  for (std::size_t stale : {std::size_t{1}, std::size_t{999}, m.manifest.files.size() - 1}) {
    LocalCache changed = cache;
    changed.files[m.manifest.files[stale].path].size += 1;
    EXPECT_FALSE(answers(changed, "v1")) << stale;
  }
  LocalCache missing = cache;
  // d3 exists and lacks the file, while the folder nowhere does not exist at all. As files are
  // looked up from their folder, these are two different ways to fail.
  missing.files["d3/none"] = CachedFile{};
  missing.files["nowhere/f"] = CachedFile{};
  EXPECT_FALSE(answers(missing, "v1"));
  LocalCache folder_entry = cache;
  folder_entry.files["d3"] = CachedFile{};
  EXPECT_FALSE(answers(folder_entry, "v1")) << "a folder in a file's place";

  // Keys out of order (another writer): read whole, same answer.
  std::string text = *json::to_compact(cache);
  // The closing quote and colon keep this from matching longer names such as d1/f1002.
  std::string first = R"("d1/f1":)";
  auto at = text.find(first);
  ASSERT_NE(at, std::string::npos);
  // An entry holds no braces of its own, so the next closing brace is its end.
  auto end = text.find('}', at) + 1;
  std::string entry = text.substr(at, end - at);
  // The one extra character is the comma after the entry. In the next step, two places from the
  // end lies just before the braces that close the file list and the cache.
  text.erase(at, end - at + 1);
  text.insert(text.size() - 2, "," + entry);
  ASSERT_TRUE(platform::write_synced(file, text).ok());
  // Shows that the moved entry left valid text, so the answer that follows is about key order and
  // not about a parse error.
  ASSERT_TRUE(json::from_text<LocalCache>(text).ok());
  EXPECT_TRUE(cache_file_is_current(m.folder, file, "v1"));
  // A missing cache file counts as the empty cache, which is never current.
  EXPECT_FALSE(cache_file_is_current(m.folder, m.base / "no-cache.json", "v1"));

  // The files of a large cache are looked at while its text is still read,
  // so the end of the text decides after many of them were: the answer is
  // still the whole reading's.
  std::string sorted = *json::to_compact(cache);
  LocalCache stale_first = cache;
  stale_first.files[m.manifest.files[1].path].size += 1;
  std::string stale = *json::to_compact(stale_first);
  const std::string files_key = R"("files":)";
  // Takes the text from the files key up to, but without, the last brace, and puts the version
  // after it. A reader going from front to back learns the version only once it has passed all the
  // entries.
  std::string version_last = "{" + sorted.substr(sorted.find(files_key), sorted.size() - sorted.find(files_key) - 1) +
                             R"(,"version":"v1"})";
  const std::pair<std::string, const char*> late_texts[] = {
      {sorted + " x", "text after the cache"},
      {sorted.substr(0, sorted.size() - 2) + R"(,"a":{"size":1,"mtime_ms":1,"sha256":"x"}}})", "a key out of order at the end"},
      {stale.substr(0, stale.size() - 2) + R"(,"a":{"size":1,"mtime_ms":1,"sha256":"x"}}})",
       "a changed file early, a key out of order at the end"},
      {sorted.substr(0, sorted.size() - 1) + R"(,"version":"v1"})", "the version twice"},
      {version_last, "the version after the files"},
  };
  for (const auto& [late, what] : late_texts) {
    ASSERT_TRUE(platform::write_synced(file, late).ok());
    auto whole = json::from_text<LocalCache>(late);
    for (const char* version : {"v1", "v2"}) {
      // The expected answer is computed, not written down. Text the parser refuses must answer
      // false, and the case with two versions follows whatever the parser makes of it.
      bool expected = whole.ok() && cache_is_current(m.folder, *whole, version);
      EXPECT_EQ(cache_file_is_current(m.folder, file, version), expected) << what << ", " << version;
    }
  }
}

// Gives a file new bytes of the same size and a new time.
void rewrite(const fs::path& file, std::int64_t seconds) {
  std::string bytes = tavro::test::read_file(file);
  bytes[0] ^= 1;
  write_files(file.parent_path(), {{file.filename().string(), bytes}});
  timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Asked what it found, the quick check goes on past a changed file while no
// more than a few differ and tells which; a wrong version, a cache spelt
// otherwise or too many changed files tell nothing.
TEST(CacheIsCurrent, AQuickCheckTellsWhichFilesChanged) {
  BigMod m(1703);  // its cache lists the files 2, 7, 12, ... as they are
  const fs::path cache = m.folder / kSyncCacheName;
  // How often the look told of a change before it ended, and whether it
  // ever told after having given its findings.
  std::atomic<int> told{0};
  std::atomic<bool> told_late{false};
  // Runs one check with the counters started afresh and returns what it found; an empty optional
  // means it told nothing, which is different from findings with no changed files.
  auto found = [&](const std::string& version, bool expected_answer) {
    told = 0;
    std::optional<CacheFindings> findings;
    const std::function<void()> on_change = [&] {
      ++told;
      // The callback is meant to start other work while the look goes on, so it must come before
      // the findings are filled in.
      if (findings) told_late = true;
    };
    EXPECT_EQ(cache_file_is_current(m.folder, cache, version, &findings, on_change), expected_answer) << version;
    return findings;
  };
  auto none = found("v1", true);
  EXPECT_EQ(told, 0) << "nothing changed";
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->changed.empty());
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The stamp is what later ties these findings to this very cache file, so it must be that of the
  // file as it lies on disk.
  EXPECT_EQ(none->cache, stamp_of(st));

  // 7 and 1502 both leave 2 when divided by 5, so the cache has entries for them. One file differs
  // in its time and the other is gone; both count as changed.
  rewrite(m.folder / m.manifest.files[7].path, 2'000'000'000);
  fs::remove(m.folder / m.manifest.files[1502].path);
  auto two = found("v1", false);
  EXPECT_EQ(told, 1) << "told once, at the first change, while the look went on to the second";
  EXPECT_FALSE(told_late);
  ASSERT_TRUE(two);
  // Several threads may find the changes, so their order is not fixed.
  std::sort(two->changed.begin(), two->changed.end());
  EXPECT_EQ(two->changed, (std::vector<std::string>{m.manifest.files[7].path, m.manifest.files[1502].path}));
  EXPECT_FALSE(found("v2", false)) << "another version: nothing was looked at";
  EXPECT_EQ(told, 0);

  LocalCache out_of_order = read_local_cache(m.folder);
  std::string text = *json::to_compact(out_of_order);
  // The key "a" sorts before the "d..." keys ahead of it, which breaks the launcher's order.
  text.insert(text.size() - 2, R"(,"a":{"size":1,"mtime_ms":1,"sha256":"x"})");
  ASSERT_TRUE(platform::write_synced(cache, text).ok());
  EXPECT_FALSE(found("v1", false)) << "another writer's order: read whole";

  // Puts the cache back in the launcher's own order, so that the number of changed files is the
  // only reason left for telling nothing.
  ASSERT_TRUE(write_local_cache(cache, out_of_order).ok());
  // Runs over 2, 7, ... 322, which is 65 files, one more than the limit of 64. File 1502, still
  // missing, comes on top.
  for (std::size_t i = 2; i < 5 * (kMostFoundChanged + 1); i += 5) rewrite(m.folder / m.manifest.files[i].path, 5);
  EXPECT_FALSE(found("v1", false)) << "too many changed files";
}

// A comparison told what the quick check has just found of the folder takes
// every other cached file as the quick check saw it, and makes the plan a
// look at every file would make. A file changed in between counts as it was
// seen: its new entry keeps the time it had then, so the next sync looks at
// it again. Told of another cache file, the comparison looks at every file.
TEST(CompareFiles, WhatTheQuickCheckFoundSparesLookingAgain) {
  BigMod m(1703);
  const fs::path cache = m.folder / kSyncCacheName;
  rewrite(m.folder / m.manifest.files[7].path, 2'000'000'000);
  std::optional<CacheFindings> findings;
  ASSERT_FALSE(cache_file_is_current(m.folder, cache, "v1", &findings));
  ASSERT_TRUE(findings);
  // The same folder is compared with and without the findings. fetch, cache and unknown must
  // agree, so the findings may save work but not alter the plan.
  auto told = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, nullptr, {}, &*findings);
  auto looked = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, nullptr);
  ASSERT_TRUE(told.ok() && looked.ok());
  auto paths = [](const ComparePlan& p) {
    std::vector<std::string> out;
    for (const auto* f : p.fetch) out.push_back(f->path);
    return out;
  };
  EXPECT_EQ(paths(*told), paths(*looked));
  EXPECT_EQ(told->cache.to_map(), looked->cache.to_map());
  EXPECT_EQ(told->unknown, looked->unknown);

  const std::string& seen = m.manifest.files[12].path;
  const CachedFile as_seen = read_local_cache(m.folder).files.at(seen);
  // Changed after the quick check, so the findings do not name it and the next comparison takes
  // its old entry on trust.
  rewrite(m.folder / seen, 2'100'000'000);
  auto stale = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, nullptr, {}, &*findings);
  ASSERT_TRUE(stale.ok());
  ASSERT_TRUE(stale->cache.contains(seen)) << "taken as it was seen";
  EXPECT_EQ(stale->cache.at(seen), as_seen);
  auto attr = file_attr(m.folder / seen);
  // The entry still has the earlier time, so it does not match the file now. This is what makes
  // the next look notice the change instead of losing it.
  EXPECT_FALSE(entry_matches(stale->cache.at(seen), attr->size, attr->mtime));

  // The content is the same, but the file has been written anew and its stamp no longer fits the
  // findings. The comparison then looks at file 12 itself, finds other bytes and fetches it.
  ASSERT_TRUE(write_local_cache(cache, read_local_cache(m.folder)).ok());
  auto again = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, nullptr, {}, &*findings);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::ranges::count(paths(*again), seen)) << "a new cache file: every file is looked at";
}

// The cache the quick check read is the one the comparison uses: the file is
// read once. Its text overwritten in place afterwards, with the size and
// time it had (the same file by its stamp), changes nothing the comparison
// decides, which a second reading of the file would (an unreadable cache
// proves nothing, so every file would be hashed). A cache file replaced
// since is read again.
TEST(CompareFiles, TheCacheTheQuickCheckReadIsNotReadAgain) {
  BigMod m(1703);
  const fs::path cache = m.folder / kSyncCacheName;
  rewrite(m.folder / m.manifest.files[7].path, 2'000'000'000);
  std::optional<CacheFindings> findings;
  ASSERT_FALSE(cache_file_is_current(m.folder, cache, "v1", &findings));
  ASSERT_TRUE(findings);
  const LocalCache before = read_local_cache(m.folder);

  struct stat st;
  // Taken before the overwrite, as the size and the time are needed to make the file look
  // untouched afterwards.
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  {
    // Opened without truncating and written over its full length, so device, inode and size stay
    // the same. The block closes the file before its time is put back.
    platform::UniqueFd fd(::open(cache.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    const std::string garbage(static_cast<std::size_t>(st.st_size), '#');
    ASSERT_EQ(::pwrite(fd.get(), garbage.data(), garbage.size(), 0), st.st_size);
  }
  // Restores the last-write time to the nanosecond, since the stamp holds it that finely. With
  // this all four parts of the stamp are as before.
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), times, 0), 0);

  std::vector<std::string> hashed;
  auto on_hash = [&](const std::string& path) { hashed.push_back(path); };
  auto told = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, on_hash, {}, &*findings);
  ASSERT_TRUE(told.ok());
  // File 7 has an entry but was found changed, so it is hashed with the unproven ones. Missing
  // files and those of the wrong size are fetched without hashing.
  EXPECT_EQ(hashed, m.paths_where([](std::size_t i) { return i % 5 == 3 || i % 5 == 4 || i == 7; }))
      << "only the files the cache does not prove are hashed";
  for (const auto& [path, entry] : before.files) {
    // The one entry of the old cache that no longer holds; every other must come through
    // unchanged.
    if (path == m.manifest.files[7].path) continue;
    ASSERT_TRUE(told->cache.contains(path)) << path;
    EXPECT_EQ(told->cache.at(path), entry) << path;
  }

  ASSERT_TRUE(platform::write_synced(cache, "not a cache").ok());
  hashed.clear();
  auto reread = compare_files(m.base.path(), m.manifest, CompareMode::normal, false, kNoCancel, on_hash, {}, &*findings);
  ASSERT_TRUE(reread.ok());
  // Without any proof, every file of the right size is hashed: remainders 2, 3 and 4. File 7 is
  // among them, as its rewrite kept the size.
  EXPECT_EQ(hashed, m.paths_where([](std::size_t i) { return i % 5 >= 2; }))
      << "another cache file, read again: it proves nothing";
}

TEST(CompareFiles, AModOfManyChunksComparesLikeOneSerialPass) {
  BigMod m(1703);
  // The sets hold remainders of the index divided by 5, as in BigMod. In normal mode files 3 and 4
  // are hashed and 4 turns out wrong, so 0, 1 and 4 are fetched; verify hashes 2 as well and
  // fetches the same.
  struct Case { CompareMode mode; std::set<std::size_t> hashed, fetched; };
  const Case cases[] = {
      {CompareMode::cache_only, {}, {0, 1, 3, 4}},
      {CompareMode::normal, {3, 4}, {0, 1, 4}},
      {CompareMode::verify, {2, 3, 4}, {0, 1, 4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hashed;
    auto plan = compare_files(m.base.path(), m.manifest, c.mode, false, kNoCancel,
                              [&](const std::string& p) { hashed.push_back(p); });
    ASSERT_TRUE(plan.ok()) << plan.error().to_string();
    std::vector<std::string> fetched;
    for (const auto* f : plan->fetch) fetched.push_back(f->path);
    EXPECT_EQ(hashed, m.paths_where([&](std::size_t i) { return c.hashed.contains(i % 5); }))
        << "every hash announced once, in manifest order";
    EXPECT_EQ(fetched, m.paths_where([&](std::size_t i) { return c.fetched.contains(i % 5); }));
    std::vector<std::string> proven;
    plan->cache.for_each([&](const CacheEntries::View& e) { proven.emplace_back(e.key); });
    // A file is either fetched or proven, so the new cache must hold exactly those not fetched.
    // They are sorted because the cache goes through its entries in key order, not manifest order.
    auto expected = m.paths_where([&](std::size_t i) { return !c.fetched.contains(i % 5); });
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(proven, expected);
  }
}

TEST(CompareFiles, TheFirstRefusedPathInManifestOrderEndsTheComparison) {
  BigMod m(1703);
  m.manifest.files[1500].path = "../late";
  // Refused for its empty middle part. It comes first in the manifest, so its error must win even
  // if another thread meets 1500 sooner.
  m.manifest.files[700].path = "d//early";
  std::vector<std::string> hashed;
  auto plan = compare_files(m.base.path(), m.manifest, CompareMode::verify, false, kNoCancel,
                            [&](const std::string& p) { hashed.push_back(p); });
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().to_string(), "the server sent an unsafe path: d//early");
  // Files after 700 may not be announced, whatever helpers had already begun on them. The result
  // is that of a pass that simply stopped there.
  EXPECT_EQ(hashed, m.paths_where([](std::size_t i) { return i < 700 && i % 5 >= 2; }))
      << "the files before it are hashed, none after";
}

TEST(CacheIsCurrent, EveryEntryOfALargeCacheCounts) {
  BigMod m(1703);
  LocalCache cache{"v1", {}};
  for (std::size_t i = 0; i < m.manifest.files.size(); ++i) {
    const auto& path = m.manifest.files[i].path;
    if (i % 5 == 0) continue;
    auto attr = file_attr(m.folder / path);
    cache.files[path] = CachedFile{attr->size, attr->mtime, "x"};
  }
  EXPECT_TRUE(cache_is_current(m.folder, cache, "v1"));
  // The places are 1, 852 and 1702, all files that exist and have entries. One millisecond of
  // difference in any of them must be enough, whichever thread looks at that part.
  for (std::size_t stale : {std::size_t{1}, m.manifest.files.size() / 2 + 1, m.manifest.files.size() - 1}) {
    LocalCache changed = cache;
    changed.files[m.manifest.files[stale].path].mtime_ms.value += 1;
    EXPECT_FALSE(cache_is_current(m.folder, changed, "v1")) << stale;
  }
  LocalCache missing = cache;
  // 1000 is a multiple of 5, so the file was never written and this adds an entry with nothing
  // behind it.
  missing.files[m.manifest.files[1000].path] = CachedFile{};
  EXPECT_FALSE(cache_is_current(m.folder, missing, "v1")) << "an entry for a missing file";
}

TEST(Hashing, DigestsHashedAheadComeInOrder) {
  TempDir t;
  std::vector<fs::path> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 120; ++i) {
    // Sizes run from 1000 to 5403 bytes and no two contents are the same, so a digest handed out
    // for the wrong index would show.
    contents.push_back(std::string(1000 + 37 * i, static_cast<char>('a' + i % 26)));
    files.push_back(t.write("f" + std::to_string(i), contents.back()));
  }
  // Only the path is replaced; contents keeps its element, so the sizes still line up with the
  // files. One failure must stay with its own index and not stop the rest.
  files[5] = t / "missing";
  std::vector<std::uint64_t> sizes;
  for (const auto& c : contents) sizes.push_back(c.size());
  // With no helpers the caller has to do all the hashing. With sizes given, the work may be done
  // in another order, but take(k) must still answer for file k.
  for (auto [helpers, largest_first] : {std::pair{0, false}, std::pair{3, false}, std::pair{3, true}}) {
    ThreadBudget budget(helpers);
    {
      // The inner block ends the hashing before the budget is counted, as helpers may hold places
      // in it until then.
      HashAhead ahead(files, kNoCancel, budget, largest_first ? sizes : std::vector<std::uint64_t>{});
      for (std::size_t k = 0; k < files.size(); ++k) {
        auto digest = ahead.take(k);
        if (k == 5) {
          EXPECT_FALSE(digest.ok());
          continue;
        }
        ASSERT_TRUE(digest.ok()) << digest.error().to_string();
        EXPECT_EQ(*digest, digest_of(contents[k])) << k;
      }
    }
    for (int i = 0; i < helpers; ++i) EXPECT_TRUE(budget.try_take()) << "every helper was given back";
    // One more than was put in must fail, or a place was given back twice.
    EXPECT_FALSE(budget.try_take());
  }
}

TEST(Hashing, ACancelStopsTheHelpersHashingAhead) {
  TempDir t;
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) {
    // Sparse: large enough that nothing finishes before the cancel is seen.
    files.push_back(t.write("big" + std::to_string(i), ""));
    // Each file is given a length of 8 GiB with no data written, so it takes almost no disk space
    // where sparse files are supported.
    fs::resize_file(files.back(), std::uintmax_t{8} << 30);
  }
  std::atomic<bool> cancel{false};
  ThreadBudget budget(3);
  {
    HashAhead ahead(files, cancel, budget);
    // Set once the helpers may already be reading, so the flag has to be looked at during a file
    // and not only before it.
    cancel = true;
    auto digest = ahead.take(0);
    ASSERT_FALSE(digest.ok());
    EXPECT_TRUE(digest.error().is(Marker::cancelled));
  }
  // All three places can be taken again, so the helpers ended early and did not keep theirs.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.try_take());
}

TEST(Pool, SharedWorkNeverRunsMoreThreadsThanItsBudget) {
  ThreadBudget budget(3);
  std::atomic<int> active{0}, most{0};
  // Atomics can be neither copied nor moved, so the vector gets its full size of 4 times 100 at
  // once.
  std::vector<std::atomic<int>> runs(400);
  auto item = [&](std::size_t i) {
    int now = ++active;
    // Raises most to now unless it is already as high. A failed exchange reloads seen, so the loop
    // ends as soon as another thread has recorded a larger number.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    runs[i]++;
    // volatile keeps the compiler from dropping the loop; without its delay the items would hardly
    // overlap and the peak would say little.
    volatile std::uint64_t spin = 0;
    for (int k = 0; k < 20000; ++k) spin = spin + k;
    --active;
  };
  // Mods inside a sync: an outer list whose items each spread their own.
  run_shared(4, budget, 3, [&](std::size_t outer) {
    // The same budget serves both levels, so nested work cannot multiply the threads. Outer 3 and
    // inner 99 give item 399, the last one.
    run_shared(100, budget, 3, [&](std::size_t inner) { item(outer * 100 + inner); });
  });
  // Exactly one run for each item: none skipped, none taken by two threads.
  for (const auto& r : runs) EXPECT_EQ(r, 1);
  EXPECT_LE(most, 4) << "the caller and three helpers at most";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.try_take());
  EXPECT_FALSE(budget.try_take());
}

}  // namespace
}  // namespace tavro::sync
