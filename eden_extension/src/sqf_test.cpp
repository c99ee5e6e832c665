/*
 * Checks the conversions between JSON and script literals in both directions, mostly through
 * tables of input and expected text. The JsonToSqf cases parse real JSON with read_bridge_json, so
 * they cover the parser's choice of number type and its handling of repeated keys along with the
 * writer. The RequestToSqf cases run whole request lines through the same parser and then
 * request_to_sqf.
 */
#include "eden_extension/src/sqf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eden_extension/src/bridge_client.h"

namespace tavro::eden {
namespace {

std::string sqf_of(std::string_view json_text) {
  // A parse failure is recorded here and yields empty text, so the caller's comparison fails too
  // instead of reading a value that isn't there.
  auto value = read_bridge_json(json_text);
  EXPECT_TRUE(value.ok()) << json_text;
  return value ? json_to_sqf(*value) : "";
}

TEST(JsonToSqf, WritesEveryKindOfValue) {
  struct Case { const char* json; const char* sqf; };
  // Empty arrays and empty objects both give [], so the script can't tell them apart. Newlines,
  // tabs and backslashes must come out raw, since only quotes are escaped.
  const Case cases[] = {
      {"null", R"("")"},
      {"true", "true"},
      {"false", "false"},
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {R"("say \"hi\"")", R"("say ""hi""")"},
      {R"("\"")", R"("""")"},
      {R"("a\nb\\c\td")", "\"a\nb\\c\td\""},
      {R"("é ✓")", "\"é ✓\""},
      {"[]", "[]"},
      {"{}", "[]"},
      {"[[]]", "[[]]"},
      {R"([1,null,"x",[true]])", R"([1,"","x",[true]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqf_of(c.json), c.sqf) << c.json;
}

TEST(JsonToSqf, WritesObjectsAsSortedPairsKeepingTheLastOfARepeatedKey) {
  // Capital B sorts before a because its byte value is lower (66 against 97).
  EXPECT_EQ(sqf_of(R"({"b":1,"a":null,"B":[2]})"), R"([["B",[2]],["a",""],["b",1]])");
  // Bytes compare unsigned: a key starting with a non-ASCII character sorts last.
  EXPECT_EQ(sqf_of(R"({"é":1,"z":2,"A":3})"), R"([["A",3],["z",2],["é",1]])");
  EXPECT_EQ(sqf_of(R"({"a":1,"a":2})"), R"([["a",2]])");
  EXPECT_EQ(sqf_of(R"({"o":{"y":true,"x":{}}})"), R"([["o",[["x",[]],["y",true]]]])");
  EXPECT_EQ(object_entry_to_sqf("k\"", Json(nullptr)), R"(["k""",""])");
}

TEST(JsonToSqf, WritesNumbersPositionallyWithShortestDigits) {
  struct Case { const char* json; std::string sqf; };
  // The rows sit around the switch at 1e15 between integer and digit layout. The largest unsigned
  // 64-bit value rounds to 2 to the power 64 as a double; its shortest digits are
  // 18446744073709552, and three zeros fill the 20 places. For 5e-324 the point lies 323 zeros
  // before the only digit.
  const Case cases[] = {
      {"3", "3"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"-0.0", "0"},
      {"-0", "0"},
      {"0.1", "0.1"},
      {"1e-7", "0.0000001"},
      {"-1.25e-3", "-0.00125"},
      {"999999999999999", "999999999999999"},
      {"-999999999999999", "-999999999999999"},
      {"1e15", "1000000000000000"},
      {"1000000000000000", "1000000000000000"},
      {"250.75", "250.75"},
      {"3.0", "3"},
      {"123456789012.5", "123456789012.5"},
      {"1234567890123456.5", "1234567890123456.5"},
      {"18446744073709551615", "18446744073709552000"},
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"1e21", "1000000000000000000000"},
      {"1.5e300", "15" + std::string(299, '0')},
      {"5e-324", "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqf_of(c.json), c.sqf) << c.json;
}

TEST(JsonToSqf, WritesNumbersThatAreNotFiniteAsZero) {
  // These go straight to sqf_number because JSON has no spelling for infinity or NaN.
  EXPECT_EQ(sqf_number(std::numeric_limits<double>::infinity()), "0");
  EXPECT_EQ(sqf_number(-std::numeric_limits<double>::infinity()), "0");
  EXPECT_EQ(sqf_number(std::nan("")), "0");
}

TEST(UnquoteSqfArg, UndoesTheGamesQuoting) {
  struct Case { const char* in; const char* out; };
  // Text with a quote at one end only must stay whole, as must a lone quote. An odd run of inner
  // quotes keeps its unpaired last one, so three and four inner quotes both give two.
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"(")", R"(")"},
      {R"("say ""hi""")", R"(say "hi")"},
      {R"("""""")", R"("")"},  // four quotes between the enclosing ones
      {R"(""""")", R"("")"},   // three quotes between the enclosing ones
      {R"("abc)", R"("abc)"},
      {R"(abc")", R"(abc")"},
      {"  \t\"x\" \n", "x"},
      {"\xE3\x80\x80\"x\"\xC2\xA0", "x"},  // Unicode white space around
      {"plain text", "plain text"},
      {R"("{""ok"":true,""data"":{""b"":1}}")", R"({"ok":true,"data":{"b":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_sqf_arg(c.in), c.out) << c.in;
}

TEST(RequestToSqf, TurnsRequestLinesIntoScriptArrays) {
  struct Case { const char* line; const char* text; };
  // The output order is id, command, arguments, whatever the order of the members in the line.
  // Absent and null arguments both become the empty string, and an unknown member such as extra is
  // dropped.
  const Case cases[] = {
      {R"({"args":{"limit":5},"cmd":"list","id":"l3"})", R"(["l3","list",[["limit",5]]])"},
      {R"({"cmd":"info","id":"l4"})", R"(["l4","info",""])"},
      {R"({"args":null,"cmd":"info","id":"l7","extra":1})", R"(["l7","info",""])"},
      {R"({"id":"q\"","cmd":"c","args":[1.5,"a\"b"]})", R"(["q""","c",[1.5,"a""b"]])"},
  };
  for (const auto& c : cases) {
    auto value = read_bridge_json(c.line);
    ASSERT_TRUE(value.ok()) << c.line;
    // Comparing against an optional lets a refused request show up as a failed check instead of an
    // access to an empty result.
    EXPECT_EQ(request_to_sqf(*value), std::optional<std::string>(c.text)) << c.line;
  }
}

TEST(RequestToSqf, RefusesValuesThatAreNotRequests) {
  // Each line is valid JSON, so a refusal comes from request_to_sqf and not from the parser. The
  // rows cover values that aren't objects, an id or cmd that isn't a string, and a missing id or
  // cmd.
  for (const char* line : {R"([1,2])", "42", R"("x")", R"({"id":7,"cmd":"info"})",
                           R"({"id":"l1","cmd":null})", R"({"id":"l1"})", R"({"cmd":"info"})"}) {
    auto value = read_bridge_json(line);
    ASSERT_TRUE(value.ok()) << line;
    EXPECT_FALSE(request_to_sqf(*value)) << line;
  }
}

}  // namespace
}  // namespace tavro::eden
