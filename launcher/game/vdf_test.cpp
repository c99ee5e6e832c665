/*
 * Checks the tokenizer, the lookups built on it and the number parsing with short texts held in
 * the tests, without touching the disk. Tables of cases put the input or the case's name in the
 * failure message, so a broken row can be told apart. Many inputs are malformed, and the tests fix
 * what is still read from them as well as what is refused.
 */
#include "launcher/game/vdf.h"

#include <gtest/gtest.h>

namespace tavro::game {
namespace {

using K = VdfToken::Kind;

}  // namespace

// GoogleTest finds this printer through argument-dependent lookup, which needs it in the namespace
// of LibraryFolder itself; inside the unnamed namespace it would not be found. An entry prints as
// /mnt/games [1 2 ].
void PrintTo(const LibraryFolder& f, std::ostream* os) {
  *os << f.path << " [";
  for (auto a : f.apps) *os << a << " ";
  *os << "]";
}

namespace {

VdfToken str(std::string t) { return {K::string, std::move(t)}; }
const VdfToken open_brace{K::open, {}};
const VdfToken close_brace{K::close, {}};

TEST(Vdf, Tokens) {
  struct Case {
    std::string text;
    std::vector<VdfToken> tokens;
  };
  // The bare-words row shows that // has no meaning to the tokenizer: a quoted word after it still
  // becomes a token.
  const Case cases[] = {
      {R"("a" { "b" "c" })", {str("a"), open_brace, str("b"), str("c"), close_brace}},
      {R"("{" })", {str("{"), close_brace}},  // a quoted brace is a string
      {R"("C:\\Games\\Steam")", {str(R"(C:\Games\Steam)")}},
      {R"("say \"hi\" \n")", {str(R"(say "hi" n)")}},  // escapes take the next character as it is
      {"bare words // comment \"x\" [$WIN32] {", {str("x"), open_brace}},
      {"\"open to the end", {str("open to the end")}},
      {"\"ends in a backslash\\", {str("ends in a backslash")}},
      {"\"\\\xC3\xA9\"", {str("\xC3\xA9")}},  // an escaped multi-byte character stays whole
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vdf_tokens(c.text), c.tokens) << c.text;
}

TEST(Vdf, LibraryFolders) {
  // Entry 0 gives its two app keys, the plus sign accepted. In entry 1 the second path replaces
  // the first, as key case is ignored, and x, + and 4294967296 are no app ids. Entry 2 has no path
  // and vanishes, its apps with it.
  const char* text = R"("libraryfolders"
{
  "contentstatsid" "123"
  "0"
  {
    "path" "/home/p/.local/share/Steam"
    "apps" { "228980" "100" "+107410" "5" }
  }
  "1"
  {
    "PATH" "D:\\Games\\Library"
    "path" "/mnt/games"
    "Apps" { "1" "10" "2" "20" "x" "1" "4294967296" "1" "+" "1" }
  }
  "2" { "label" "no path here" "apps" { "3" "4" } }
})";
  EXPECT_EQ(parse_library_folders(text),
            (std::vector<LibraryFolder>{{"/home/p/.local/share/Steam", {228980, 107410}}, {"/mnt/games", {1, 2}}}));
}

TEST(Vdf, LibraryFoldersFlatLayoutAndGarbage) {
  // Here 1 is a key with a string value, not a block, so no library entry is opened.
  EXPECT_TRUE(parse_library_folders(R"("LibraryFolders" { "TimeNextStatsReport" "1" "1" "D:\\Lib" })").empty());
  EXPECT_TRUE(parse_library_folders("}}} not vdf {").empty());
  // Unbalanced input is read as far as it goes.
  EXPECT_EQ(parse_library_folders(R"("l" { "0" { "path" "/a" } } } "1" { "path" "/b" })"),
            (std::vector<LibraryFolder>{{"/a", {}}}));
}

TEST(Vdf, MostRecentSteamId) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> id;
  };
  // 76561197960265728 is one below the lowest account id and is passed over even when marked;
  // 76561197960265729 is accepted, and comes back without its plus sign.
  const Case cases[] = {
      {"the most recent account",
       R"("users" { "76561198000000001" { "AccountName" "a" "MostRecent" "0" }
                    "76561198000000002" { "AccountName" "b" "mostrecent" "1" } })",
       "76561198000000002"},
      {"no most recent: the first valid account",
       R"("users" { "x" { "MostRecent" "0" } "76561198000000003" { "MostRecent" "0" } "76561198000000004" { } })",
       "76561198000000003"},
      {"ids that are not accounts are never chosen",
       R"("users" { "76561197960265728" { "MostRecent" "1" } "abc" { "MostRecent" "1" } })", std::nullopt},
      {"the lowest account id counts", R"("users" { "+76561197960265729" { "MostRecent" "1" } })", "76561197960265729"},
      {"the first of two most recent",
       R"("users" { "76561198000000005" { "MostRecent" "1" } "76561198000000006" { "MostRecent" "1" } })",
       "76561198000000005"},
      {"MostRecent outside an account block", R"("users" { "MostRecent" "1" "76561198000000007" { "Timestamp" "1" } })",
       "76561198000000007"},
      {"a nested block does not end the account",
       R"("users" { "76561198000000008" { "sub" { "a" "b" } "MostRecent" "1" } })", "76561198000000008"},
      {"an overflowing id", R"("users" { "99999999999999999999" { "MostRecent" "1" } })", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(most_recent_steam_id(c.text), c.id) << c.name;
}

TEST(Vdf, ValueAtPath) {
  const char* registry = R"("Registry"
{
  "HKCU"
  {
    "Software"
    {
      "Valve"
      {
        "Steam"
        {
          "language" "english"
          "ActiveProcess" { "pid" "4242" "activeuser" "12345" }
        }
      }
    }
  }
})";
  // Case differs in both directions: valve against Valve in a block name, ActiveUser against
  // activeuser in the key.
  std::vector<std::string_view> path = {"Registry", "HKCU",          "Software",  "valve",
                                        "Steam",    "ActiveProcess", "ActiveUser"};
  EXPECT_EQ(vdf_value(registry, path), "12345");
  // pid exists one block deeper, inside ActiveProcess; the lookup matches the whole path, not the
  // key alone.
  EXPECT_EQ(vdf_value(registry, {"Registry", "HKCU", "Software", "Valve", "Steam", "pid"}), std::nullopt);
  EXPECT_EQ(vdf_value(registry, {"Registry", "HKCU", "Software", "Valve", "Steam", "language"}), "english");
}

TEST(Vdf, Decimal) {
  EXPECT_EQ(parse_decimal_u32("+42"), 42u);
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_decimal_u64("18446744073709551616"), std::nullopt);
  // No trimming and no partial reading: 1a is refused whole, not read as 1.
  for (const char* bad : {"", "+", "-1", " 1", "1a"}) EXPECT_EQ(parse_decimal_u64(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tavro::game
