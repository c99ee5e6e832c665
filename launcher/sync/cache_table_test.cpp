#include "launcher/sync/cache_table.h"

#include <gtest/gtest.h>

#include "launcher/platform/files.h"
#include "launcher/sync/compare.h"
#include "launcher/sync/sync_test_support.h"

namespace tavro::sync {
namespace {

using tavro::test::TempDir;

CachedFile file(std::uint64_t size, std::uint64_t mtime, const std::string& sha) { return {size, MtimeMs{mtime}, sha}; }

std::vector<std::string> keys_of(const CacheEntries& entries) {
  std::vector<std::string> out;
  entries.for_each([&](const CacheEntries::View& v) { out.emplace_back(v.key); });
  return out;
}

// Entries kept from a previous cache and entries set anew make one cache:
// one entry per key, the last one set, all of them in key order, written
// exactly as the same cache held in a map is written.
TEST(CacheEntries, KeptAndNewEntriesMakeOneCacheInKeyOrder) {
  TempDir dir;
  const LocalCache previous{"1", {{"a", file(1, 10, "aa")}, {"c", file(3, 30, "cc")}, {"d", file(4, 40, "dd")}}};
  ASSERT_TRUE(write_local_cache(dir / "old.json", previous).ok());
  auto table = std::make_shared<const CacheTable>(read_cache_table(dir / "old.json"));
  const auto& rows = table->entries();
  ASSERT_EQ(rows.size(), 3u);

  CacheEntries entries(table);
  entries.keep(rows[0]);                                // a, as it was
  entries.insert_or_assign("c", file(3, 31, "CC"));     // c, changed
  entries.keep(rows[2]);                                // d, as it was
  entries.insert_or_assign("d", file(4, 41, "dd"));     // then changed
  entries.insert_or_assign("b", file(2, 20, "bb"));     // new, between kept ones
  entries.insert_or_assign("e", file(5, 50, "ee"));     // new, after them all
  entries.insert_or_assign("a", file(9, 90, "a2"));
  entries.keep(rows[0]);                                // a, back as it was

  EXPECT_EQ(entries.size(), 5u);
  EXPECT_EQ(keys_of(entries), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  const std::map<std::string, CachedFile> expected{{"a", file(1, 10, "aa")}, {"b", file(2, 20, "bb")},
                                                   {"c", file(3, 31, "CC")}, {"d", file(4, 41, "dd")},
                                                   {"e", file(5, 50, "ee")}};
  EXPECT_EQ(entries.to_map(), expected);
  EXPECT_EQ(entries.at("a"), file(1, 10, "aa"));
  EXPECT_EQ(entries.at("d"), file(4, 41, "dd"));
  EXPECT_TRUE(entries.contains("c"));
  EXPECT_FALSE(entries.contains("cc"));

  ASSERT_TRUE(write_sync_cache(dir / "new.json", "2", entries).ok());
  EXPECT_EQ(tavro::test::read_file(dir / "new.json"), *json::to_compact(LocalCache{"2", expected}));
  EXPECT_EQ(read_cache_file(dir / "new.json"), (LocalCache{"2", expected}));
}

// Written entry by entry, a large cache is exactly the text the whole
// document's writer makes: across the pieces it is handed on in, with keys
// and digests that need escaping between plain ones, and a key longer than
// any piece.
TEST(SyncCache, ALargeCacheIsWrittenAsTheWholeDocumentWouldBe) {
  TempDir dir;
  LocalCache cache{"v \"7\"", {}};
  for (int i = 0; i < 30000; ++i) {
    std::string key = "addons/d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".bin";
    if (i % 1000 == 7) key += "\t\"quoted\"\\";
    std::string sha = i % 1500 == 3 ? "odd \x01 digest" : std::string(64, "0123456789abcdef"[i % 16]);
    cache.files[key] = file(static_cast<std::uint64_t>(i) * 977, 1700000000000ull + static_cast<std::uint64_t>(i), sha);
  }
  cache.files["long/" + std::string(200'000, 'x')] = file(1, 2, "ab");
  cache.files[std::string(70'000, 'y') + "\"" ] = file(3, 4, "cd");
  cache.files["z"] = file(UINT64_MAX, UINT64_MAX - 1, std::string(64, 'f'));

  ASSERT_TRUE(write_local_cache(dir / "a.json", cache).ok());
  EXPECT_EQ(tavro::test::read_file(dir / "a.json"), *json::to_compact(cache));
  EXPECT_EQ(read_cache_file(dir / "a.json"), cache);

  // The same through a table read back and every entry kept.
  auto table = std::make_shared<const CacheTable>(read_cache_table(dir / "a.json"));
  CacheEntries entries(table);
  for (const auto& row : table->entries()) entries.keep(row);
  ASSERT_TRUE(write_sync_cache(dir / "b.json", cache.version, entries).ok());
  EXPECT_EQ(tavro::test::read_file(dir / "b.json"), *json::to_compact(cache));
}

// Made on every core, an index table holds each index once, on its own
// probe path, however the hashes collide.
TEST(IndexTable, EveryIndexIsHeldOnceAcrossThreads) {
  for (const std::size_t buckets : {std::size_t{1} << 30, std::size_t{1000}}) {
    SCOPED_TRACE(buckets);
    const std::size_t n = 20'000;  // several chunks, so several threads
    auto hash_of = [&](std::size_t i) { return (i * 2654435761u) % buckets; };
    IndexTable table;
    table.build(n, hash_of);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(table.find(hash_of(i), [&](std::uint32_t j) { return j == i; }), i);
      // The whole path, to its first free slot: i once, and only the list's.
      int seen = 0;
      table.find(hash_of(i), [&](std::uint32_t j) {
        EXPECT_LT(j, n);
        seen += j == i;
        return false;
      });
      ASSERT_EQ(seen, 1) << i;
    }
  }
}

// A table finds each key it holds, and no other, whichever way it was read:
// scanned as it came, read whole (another writer's order), or kept by the
// quick check.
TEST(CacheTable, FindsEachKeyItHoldsAndNoOther) {
  TempDir dir;
  LocalCache cache{"1", {}};
  for (int i = 0; i < 5000; ++i) cache.files["d" + std::to_string(i % 13) + "/f" + std::to_string(i)] = file(i, i, "x");
  cache.files[""] = file(1, 1, "e");
  cache.files["d\xC3\xA9/\"q\""] = file(2, 2, "q");
  ASSERT_TRUE(write_local_cache(dir / "c.json", cache).ok());
  std::string text = *json::to_compact(cache);
  text.insert(text.size() - 2, R"(,"a":{"size":7,"mtime_ms":7,"sha256":"z"})");  // out of order: read whole
  ASSERT_TRUE(platform::write_synced(dir / "other.json", text).ok());
  LocalCache other = cache;
  other.files["a"] = file(7, 7, "z");

  // The quick check's, of a folder whose files are as their entries say
  // but one.
  LocalCache seen{"1", {}};
  for (int i = 0; i < 700; ++i) {
    const std::string key = "d" + std::to_string(i % 13) + "/f" + std::to_string(i);
    test::write_files(dir / "m", {{key, std::string(i % 50, 'x')}});
    auto attr = file_attr(dir / "m" / key);
    seen.files[key] = file(attr->size, attr->mtime.value, "x");
  }
  seen.files["d3/f3"].size += 1;
  ASSERT_TRUE(write_local_cache(dir / "m" / kSyncCacheName, seen).ok());
  std::optional<CacheFindings> findings;
  ASSERT_FALSE(cache_file_is_current(dir / "m", dir / "m" / kSyncCacheName, "1", &findings));
  ASSERT_TRUE(findings && findings->table);

  const CacheTable scanned = read_cache_table(dir / "c.json");
  const CacheTable whole = read_cache_table(dir / "other.json");
  const std::pair<const CacheTable*, const LocalCache*> tables[] = {
      {&scanned, &cache}, {&whole, &other}, {findings->table.get(), &seen}};
  for (const auto& [table, expected] : tables) {
    ASSERT_EQ(table->entries().size(), expected->files.size());
    for (const auto& [key, entry] : expected->files) {
      const CacheTable::Entry* e = table->find(key);
      ASSERT_TRUE(e) << key;
      EXPECT_EQ(table->key(*e), key);
      EXPECT_EQ(table->file(*e), entry);
    }
    for (const char* missing : {"d1", "d1/f", "d1/f10000", "b", "d\xC3\xA9/", "zzz"})
      EXPECT_FALSE(table->find(missing)) << missing;
  }
}

// A key that is not UTF-8 is refused as the writing of the whole cache
// refuses it, and the old cache stays.
TEST(CacheEntries, AKeyThatIsNotUtf8IsRefusedAsEverywhere) {
  TempDir dir;
  ASSERT_TRUE(write_local_cache(dir / "c.json", LocalCache{"1", {{"a", file(1, 1, "x")}}}).ok());
  CacheEntries entries;
  entries.insert_or_assign("bad\xff", file(1, 1, "x"));
  Status written = write_sync_cache(dir / "c.json", "2", entries);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(), json::to_compact(LocalCache{"2", entries.to_map()}).error().to_string());
  EXPECT_EQ(read_cache_file(dir / "c.json").version, "1");
}

}  // namespace
}  // namespace tavro::sync
