/*
 * Holds the readers and rules of the sync layer to exact results: manifests, sync caches, file
 * times, relative paths and digests. The cache tests treat the whole reading, through
 * read_cache_file or json::from_text, as the reference and hold view_cache_text, scan_cache_text
 * and read_cache_table against it. scan_in_pieces and table_map turn what two of those readings
 * hand out into plain values, so that results can be compared with ==. Tests that need files make
 * them in a TempDir of their own, so none depends on what another left behind or on the order they
 * run in.
 */
#include "launcher/sync/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "launcher/sync/cache_table.h"
#include "launcher/sync/sync_test_support.h"

namespace tavro::sync {
namespace {

using tavro::test::TempDir;

// One complete file record, spliced into the manifest texts below. The digest may be any text at
// this stage, since decoding asks only for a string.
constexpr const char* kFile = R"({"path":"a/b.pbo","size":3,"sha256":"abc"})";

// Each refused text breaks one rule: a required member left out, a size of 1.0 or -1, an id of
// 2^63 (one more than std::int64_t holds), or "id" given twice. An unknown member is skipped
// whatever its value.
TEST(Manifest, DecodesStrictly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The outer braces are left off so that a case can add members after these before it closes the
  // object.
  const std::string full = std::string(R"("id":5,"folder":"@m","version":"1","size":3,"files":[)") + kFile + "]";
  const Case cases[] = {
      {"{" + full + "}", true},
      {"{" + full + R"(,"extra":{"x":[1]},"name":"N")" + "}", true},
      {R"({"folder":"@m","version":"1","size":3,"files":[]})", false},
      {R"({"id":5,"version":"1","size":3,"files":[]})", false},
      {R"({"id":5,"folder":"@m","size":3,"files":[]})", false},
      {R"({"id":5,"folder":"@m","version":"1","files":[]})", false},
      {R"({"id":5,"folder":"@m","version":"1","size":3})", false},
      {R"({"id":5,"folder":"@m","version":"1","size":3,"files":[{"path":"a","size":1.0,"sha256":"x"}]})", false},
      {R"({"id":5,"folder":"@m","version":"1","size":3,"files":[{"path":"a","size":-1,"sha256":"x"}]})", false},
      {R"({"id":5,"folder":"@m","version":"1","size":3,"files":[{"path":"a","size":1}]})", false},
      {R"({"id":9223372036854775808,"folder":"@m","version":"1","size":3,"files":[]})", false},
      {R"({"id":5,"id":5,"folder":"@m","version":"1","size":3,"files":[]})", false},
  };
  for (const auto& c : cases) {
    auto m = json::from_text<Manifest>(c.text);
    EXPECT_EQ(m.ok(), c.ok) << c.text;
  }
  auto m = json::from_text<Manifest>("{" + full + "}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->name, "") << "a missing name reads as empty";
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].path, "a/b.pbo");
  EXPECT_EQ(m->files[0].size, 3u);
}

// One bad entry costs the whole cache: read_cache_file gives LocalCache{} when decoding fails and
// keeps nothing of the entries that were sound.
TEST(SyncCache, BrokenFilesReadAsTheEmptyCache) {
  TempDir t;
  // This text reads as it stands, so good + "x" can fail only for the byte after its end.
  const std::string good = R"({"version":"v","files":{"a":{"size":1,"mtime_ms":2,"sha256":"x"}}})";
  const std::string broken[] = {
      "",
      good + "x",
      R"({"version":"v","files":{"a":{"size":1,"mtime_ms":2}}})",
      R"({"version":"v","files":{"a":{"size":-1,"mtime_ms":2,"sha256":"x"}}})",
      R"({"files":{}})",
  };
  for (const auto& text : broken) {
    t.write(".tavro-sync.json", text);
    EXPECT_EQ(read_local_cache(t.path()), LocalCache{}) << text;
  }
  // Nothing was written here, so this takes the other early return of read_cache_file, where the
  // file itself cannot be read.
  EXPECT_EQ(read_local_cache(t.path() / "missing"), LocalCache{});
  // White space after the closing brace is still valid JSON, unlike the "x" above, so the entry
  // survives.
  t.write(".tavro-sync.json", good + " \n");
  EXPECT_EQ(read_local_cache(t.path()).files.at("a").mtime_ms, MtimeMs{2});
}

TEST(SyncCache, WritesOneLineInKeyOrderAndReadsBack) {
  TempDir t;
  // The map sorts its keys, so the name with quotes comes before "b/c.pbo" although it is listed
  // second. Its quotes need escapes in JSON, a spelling that plain_string leaves to the general
  // reader.
  LocalCache cache{"v2",
                   {{"b/c.pbo", CachedFile{10, MtimeMs{1700000000123}, "ABC"}},
                    {"a \"q\".txt", CachedFile{0, MtimeMs{0}, "e3"}}}};
  // Neither "deep" nor "er" exists yet, so the write has to create both levels.
  fs::path file = t.path() / "deep" / "er" / ".tavro-sync.json";
  ASSERT_TRUE(write_local_cache(file, cache).ok());
  std::string text = tavro::test::read_file(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for a prefix.
  EXPECT_EQ(text.rfind(R"({"version":"v2","files":{)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("b/c.pbo":{"size":10,"mtime_ms":1700000000123,"sha256":"ABC"})"), std::string::npos);
  EXPECT_NE(text.find(R"("a \"q\".txt")"), std::string::npos);
  EXPECT_EQ(read_cache_file(file), cache);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp")) << "the temporary file is renamed into place";
}

TEST(SyncCache, ATemporaryFileThatIsALinkIsNeverWrittenThrough) {
  TempDir t;
  fs::path outside = t.write("outside.txt", "the player's own file");
  fs::path file = t.path() / "@m" / ".tavro-sync.json";
  fs::create_directories(file.parent_path());
  // The link stands at the name the write uses for its temporary file. Opening that name in the
  // ordinary way would follow the link and put the cache into outside.txt.
  fs::create_symlink(outside, file.string() + ".tmp");
  LocalCache cache{"v", {{"a", CachedFile{1, MtimeMs{2}, "x"}}}};
  ASSERT_TRUE(write_local_cache(file, cache).ok());
  EXPECT_EQ(tavro::test::read_file(outside), "the player's own file");
  EXPECT_FALSE(fs::is_symlink(file)) << "the cache is a file of its own";
  EXPECT_EQ(read_cache_file(file), cache);
}

TEST(SyncCache, TimesWiderThan64BitsNeverMatchAFile) {
  TempDir t;
  // The time is 2^128 - 1. It overflows without being negative, so tavro_json_read keeps it as
  // kUnmatchedMtime and succeeds, and the entry stays in the cache.
  t.write(".tavro-sync.json",
          R"({"version":"v","files":{"a":{"size":1,"mtime_ms":340282366920938463463374607431768211455,)"
          R"("sha256":"x"}}})");
  LocalCache c = read_local_cache(t.path());
  ASSERT_EQ(c.files.size(), 1u);
  const CachedFile& e = c.files.at("a");
  // Both times are UINT64_MAX here and the sizes agree, so a bare comparison would match. The test
  // for kUnmatchedMtime in entry_matches is what refuses it.
  EXPECT_FALSE(entry_matches(e, 1, MtimeMs{UINT64_MAX}));
  EXPECT_FALSE(entry_matches(e, 1, MtimeMs{UINT64_MAX - 1}));
  EXPECT_TRUE(entry_matches(CachedFile{1, MtimeMs{5}, "x"}, 1, MtimeMs{5}));
  EXPECT_FALSE(entry_matches(CachedFile{1, MtimeMs{5}, "x"}, 2, MtimeMs{5}));
}

// Sends the time through a real file, so file_mtime_ms sees what stat reports. The nanoseconds
// count forward from `sec` even before 1970: (-1, 999'999'999) is one nanosecond before the epoch.
MtimeMs mtime_after(std::int64_t sec, long nsec) {
  TempDir t;
  fs::path f = t.write("f", "x");
  // The first element is the access time, which UTIME_OMIT leaves alone; only the last-write time
  // in the second is set.
  timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  EXPECT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  struct stat st;
  EXPECT_EQ(::stat(f.c_str(), &st), 0);
  return file_mtime_ms(st);
}

// A cache text handed to scan_cache_text `piece` bytes at a time: the
// cache it read, or nothing when it left the text to the whole reading.
std::optional<LocalCache> scan_in_pieces(std::string_view text, std::size_t piece) {
  std::size_t at = 0;
  CacheSource source = [&](char* into, std::size_t size) {
    // The least of the room offered, the piece size and what is left. Once the text is used up
    // this is 0, which is how a CacheSource reports the end.
    std::size_t n = std::min({size, piece, text.size() - at});
    std::memcpy(into, text.data() + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  LocalCache out;
  auto end = scan_cache_text(
      source, text.size(),
      [&](std::string_view v) {
        out.version = v;
        return true;
      },
      [&](const CacheScanEntry& e) {
        // The key and digest point into the scanner's buffer, which the next fill() may shift or
        // reallocate, so both are copied before returning.
        out.files[std::string(e.key)] = CachedFile{e.size, e.mtime_ms, std::string(e.sha256)};
        return true;
      });
  // With `other` the callbacks may already have put a version and some entries into `out`; that
  // partial cache is dropped.
  if (end != CacheScan::read) return std::nullopt;
  return out;
}

// A comparison's table of a cache file, as a map.
std::map<std::string, CachedFile> table_map(const CacheTable& table) {
  std::map<std::string, CachedFile> out;
  for (const auto& e : table.entries()) out.emplace(table.key(e), table.file(e));
  return out;
}

// The quick check's readings of a cache text give what the whole reading
// gives, or leave the text to it; a comparison's table of it always holds
// what the whole reading holds.
TEST(SyncCache, TheQuickReadingsAgreeWithTheWholeReading) {
  TempDir dir;
  // Spelled as entry_value expects, so the view takes this entry in one pass without going through
  // view_entry.
  const std::string e = R"({"size":3,"mtime_ms":17,"sha256":"ab"})";
  // The text, and whether the view takes it (else the whole reading does).
  const std::pair<std::string, bool> texts[] = {
      {R"({"version":"v","files":{"a":)" + e + R"(,"b/c":)" + e + "}}", true},
      {R"({"files":{"a":)" + e + R"(},"version":"v","extra":[{"k":1,"k":2}]})", true},
      {R"({"version":"v","files":{}})", true},
      {R"({"version":"v","files":{"d\u00e9/x":)" + e + R"(,"d\u00e9/y\"q":)" + e + "}}", true},
      {"{\"version\":\"v\",\"files\":{\"\xC3\xA9\":" + e + "}}", true},
      {R"({"version":"v","files":{"a":{"size":3,"mtime_ms":18446744073709551616,"sha256":"x","more":null}}})", true},
      // The launcher's own spelling, read in one pass, and its neighbours.
      {R"({"version":"v","files":{"a":{"size":0,"mtime_ms":9999999999999999999,"sha256":""}}})", true},
      {R"({"version":"v","files":{"a":{"size":18446744073709551615,"mtime_ms":0,"sha256":"a\u0062"}}})", true},
      {R"({"version":"v","files":{"a":{"size":1,"mtime_ms":1,"sha256":"x"} , "b":{ "size":1,"mtime_ms":1,"sha256":"x"}}})",
       true},
      {R"({"version":"v","files":{"a":{"size":01,"mtime_ms":1,"sha256":"x"}}})", false},
      {R"({"version":"v","files":{"a":{"size":1,"mtime_ms":18446744073709551616,"sha256":"x"}}})", true},
      {R"({"version":"v","files":{"a":{"size":18446744073709551616,"mtime_ms":1,"sha256":"x"}}})", false},
      {R"({"version":"v","files":{"a":{"size":1,"mtime_ms":1,"sha256":"x\u0000"}}})", true},
      {"{\"version\":\"v\",\"files\":{\"a\":{\"size\":1,\"mtime_ms\":1,\"sha256\":\"x\x01\"}}}", false},
      {R"({"version":"v","files":{"b":)" + e + R"(,"a":)" + e + "}}", false},
      {R"({"version":"v","files":{"a":)" + e + R"(,"a":{"size":4,"mtime_ms":1,"sha256":""}}})", false},
      {R"({"version":"v","files":{"a":{"size":3,"mtime_ms":-18446744073709551616,"sha256":"x"}}})", false},
      {R"({"version":"v","files":{"a":{"size":-1,"mtime_ms":1,"sha256":"x"}}})", false},
      {R"({"version":"v","files":{"a":{"size":1,"mtime_ms":1.5,"sha256":"x"}}})", false},
      {R"({"version":"v","files":{"a":{"size":1,"mtime_ms":1}}})", false},
      {R"({"version":"v","files":{"a":{"size":1,"mtime_ms":1,"sha256":5}}})", false},
      {R"({"version":"v","files":{"a":{"size":1,"size":1,"mtime_ms":1,"sha256":"x"}}})", false},
      {R"({"version":"v","files":{"a":{"size":1,"mtime_ms":1,"sha256":"x","o":1,"o":2}}})", false},
      {R"({"version":"v","version":"v","files":{}})", false},
      {R"({"version":"v","files":{},"x":1,"x":2})", false},
      {R"({"version":1,"files":{}})", false},
      {R"({"version":"v"})", false},
      {R"({"version":"v","files":[]})", false},
      {R"({"version":"v","files":{}} x)", false},
      {R"({"version":"v","files":{"a":)" + e + "}", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& [text, viewed] : texts) {
    fs::path file = dir.write("cache.json", text);
    // The table is compared for every text, also for those the view refuses; for a text that does
    // not read at all, both sides are empty.
    EXPECT_EQ(table_map(read_cache_table(file)), read_cache_file(file).files) << text;
    auto view = view_cache_text(text);
    auto whole = json::from_text<LocalCache>(text);
    EXPECT_EQ(view.has_value(), viewed) << text;
    // One byte at a time makes the words, numbers and strings run short, and Scanner::take then
    // tries the piece again from its start. The last size lets the first read bring in the whole
    // text.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, text.size() + 1}) {
      auto scanned = scan_in_pieces(text, piece);
      if (!scanned) continue;
      ASSERT_TRUE(view) << "the scan takes only what the view takes: " << text;
      EXPECT_EQ(*scanned, *whole) << text;
    }
    if (!view) continue;
    ASSERT_TRUE(whole.ok()) << "the view takes only what reads whole: " << text;
    EXPECT_EQ(view->version, whole->version) << text;
    ASSERT_EQ(view->files.size(), whole->files.size()) << text;
    // The view's keys are strictly ascending and the map is sorted the same way, so the two can be
    // walked in step. The sizes were asserted equal first, which keeps `it` from passing the end.
    auto it = whole->files.begin();
    for (const auto& entry : view->files) {
      EXPECT_EQ(entry.key, it->first) << text;
      EXPECT_EQ(entry.size, it->second.size) << text;
      EXPECT_EQ(entry.mtime_ms, it->second.mtime_ms) << text;
      ++it;
    }
  }
}

// What the launcher writes is read as it comes, however the reads cut it:
// across a key's UTF-8, a number, or a piece longer than the first read.
TEST(SyncCache, TheLaunchersOwnCachesAreScannedAsTheyCome) {
  LocalCache cache{"v\xC3\xA9 1", {}};
  for (int i = 0; i < 3000; ++i)
    cache.files["addons/d\xE2\x82\xAC" + std::to_string(i % 7) + "/f" + std::to_string(i)] =
        CachedFile{static_cast<std::uint64_t>(i) * 977, MtimeMs{1'700'000'000'000ull + i}, std::string(64, 'a')};
  // The limits of number(): a size of exactly 19 digits, the most it takes, and a lone 0, which
  // does not count as a leading zero. The key sorts after "addons/…", so this entry is the last
  // one scanned.
  cache.files["z"] = CachedFile{9'999'999'999'999'999'999ull, MtimeMs{0}, ""};
  // About 400,000 bytes, more than the 262,144 of kScanBlock, so even the largest piece size below
  // cannot bring the text in with one read.
  std::string text = *json::to_compact(cache);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, text.size()}) {
    auto scanned = scan_in_pieces(text, piece);
    ASSERT_TRUE(scanned) << piece;
    EXPECT_EQ(*scanned, cache) << piece;
  }
  LocalCache long_key = cache;
  // The key alone is longer than the 262,144-byte buffer. When the buffer is full and the entry
  // still incomplete, fill() doubles it to 524,288 bytes and the entry fits.
  long_key.files[std::string(300'000, 'k')] = CachedFile{1, MtimeMs{2}, "x"};
  EXPECT_EQ(scan_in_pieces(*json::to_compact(long_key), 65536), long_key) << "a key longer than a read";
  LocalCache wide = cache;
  // Written out this is 18446744073709551615, and number() gives up at the twentieth digit. As "z"
  // comes last, the scan answers `other` only after handing on the 3,000 entries before it.
  wide.files["z"].mtime_ms.value = kUnmatchedMtime;
  EXPECT_EQ(scan_in_pieces(*json::to_compact(wide), 4096), std::nullopt) << "20 digits: the whole reading decides";
  LocalCache no_files{"1", {}};
  // After `"files":{` the text so far does not show whether an entry or "}" follows, so the
  // scanner has to ask for one more byte before it can tell that there are no files.
  EXPECT_EQ(scan_in_pieces(*json::to_compact(no_files), 1), no_files);

  // A stop from either callback ends the reading there.
  std::size_t at = 0, seen = 0;
  CacheSource source = [&](char* into, std::size_t size) {
    std::size_t n = std::min(size, text.size() - at);
    std::memcpy(into, text.data() + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  // The tenth call makes ++seen < 10 false, so `seen` stays at 10 although the text holds 3,001
  // entries.
  EXPECT_EQ(scan_cache_text(source, text.size(), [](std::string_view) { return true; },
                            [&](const CacheScanEntry&) { return ++seen < 10; }),
            CacheScan::stopped);
  EXPECT_EQ(seen, 10u);
  // A negative count makes fill() fail, so the first take() gives up before the version is handed
  // on.
  CacheSource broken = [](char*, std::size_t) -> std::ptrdiff_t { return -1; };
  EXPECT_EQ(scan_cache_text(broken, 0, [](std::string_view) { return true; }, [](const CacheScanEntry&) { return true; }),
            CacheScan::other);
}

TEST(SyncCache, LastWriteTimeInMilliseconds) {
  EXPECT_EQ(mtime_after(-5, 0), MtimeMs{0}) << "before 1970";
  // -10,000,000 intervals plus 9,999,999 is -1, still before the epoch, so the result is 0.
  EXPECT_EQ(mtime_after(-1, 999'999'999), MtimeMs{0});
  EXPECT_EQ(mtime_after(0, 1'999'900), MtimeMs{1}) << "19,999 intervals of 100 ns";
  EXPECT_EQ(mtime_after(0, 999'999), MtimeMs{0});
  // 123,456,789 ns are 1,234,567 whole intervals of 100 ns, and dividing by 10,000 leaves 123 ms;
  // the rest is cut off, not rounded up.
  EXPECT_EQ(mtime_after(1'700'000'000, 123'456'789), MtimeMs{1'700'000'000'123});
}

// A level is checked where it ends, so an empty text and a leading, trailing or doubled "/" all
// fail in the same way, by leaving an empty level.
TEST(SafeJoin, AcceptsPlainLevelsOnly) {
  const fs::path base = "/mods";
  struct Case {
    // A std::string, because the cases with a NUL must give their length; read as a C string they
    // would end at the NUL.
    std::string rel;
    const char* joined;  // nullptr: refused
  };
  // The accepted names come close to the refused ones: "..." is neither "." nor "..", ".tavro"
  // lacks the final "-" of the launcher's mark, and "xpart" has no "." before "part".
  const Case cases[] = {
      {"a/b.pbo", "/mods/a/b.pbo"},
      {"...", "/mods/..."},
      {"my mod/x..y.z", "/mods/my mod/x..y.z"},
      {"@ACE/Addons", "/mods/@ACE/Addons"},
      {"", nullptr},
      {"/a", nullptr},
      {"a/", nullptr},
      {"a//b", nullptr},
      {".", nullptr},
      {"a/./b", nullptr},
      {"..", nullptr},
      {"a/../../etc", nullptr},
      {"a\\b", nullptr},
      {"..\\x", nullptr},
      {"a/b\\", nullptr},
      {"\\", nullptr},
      {"C:", nullptr},
      {"C:/x", nullptr},
      {"a:b", nullptr},
      {std::string("a\0b", 3), nullptr},
      {std::string("a/b\0", 4), nullptr},
      {std::string("\0/a", 3), nullptr},
      {"a/b:", nullptr},
      // The launcher's own files in a mod folder are never the service's.
      {".tavro-sync.json", nullptr},
      {".TAVRO-Sync.json", nullptr},
      {".tavro-sync.json.tmp", nullptr},
      {"addons/.tavro-linked/x.json", nullptr},
      {".tavro-linked", nullptr},
      {"addons/a.pbo.part", nullptr},
      {"addons/a.pbo.PART", nullptr},
      {"x.part/a.pbo", nullptr},
      {".part", nullptr},
      {"a/.tavro-", nullptr},
      {".tavro/.Part", nullptr},
      {".tavro", "/mods/.tavro"},
      {"part/xpart", "/mods/part/xpart"},
      {"tavro-sync.json", "/mods/tavro-sync.json"},
      {".tavro/a", "/mods/.tavro/a"},
      {"a.parts/b.partial", "/mods/a.parts/b.partial"},
  };
  for (const auto& c : cases) {
    auto r = safe_join(base, c.rel);
    if (c.joined) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().to_string();
      EXPECT_EQ(*r, fs::path(c.joined));
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      // The refusal repeats the path unchanged, including any NUL it holds.
      EXPECT_EQ(r.error().to_string(), "the server sent an unsafe path: " + c.rel);
    }
  }
}

TEST(SafeJoin, ModFoldersMayNotHoldSemicolons) {
  EXPECT_EQ(*safe_join_mod_folder("/m", "@a/b"), fs::path("/m/@a/b"));
  // Only the ";" is at fault here, as safe_join alone would accept this name. It is looked for
  // before the levels are checked, and the refusal is worded like that of any other path.
  auto r = safe_join_mod_folder("/m", "@a;-mod=@evil");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the server sent an unsafe path: @a;-mod=@evil");
  EXPECT_TRUE(safe_join("/m", "a;b").ok()) << "files inside a mod may hold ;";
}

// The lengths are compared first, so "abc" does not match the start of "abcd". Two empty texts
// count as the same, and nothing checks that the text is hex.
TEST(Digests, CompareWithoutRegardToLetterCase) {
  EXPECT_TRUE(same_digest("ABCdef", "abcDEF"));
  EXPECT_FALSE(same_digest("abc", "abcd"));
  EXPECT_FALSE(same_digest("abc", "abd"));
  EXPECT_TRUE(same_digest("", ""));
}

}  // namespace
}  // namespace tavro::sync
