#include "launcher/sync/cache_table.h"

#include <gtest/gtest.h>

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
