/*
 * Feeds literal JSON texts to parse and checks the Value tree that comes back, or the start of the
 * error message when the text must be refused. The last test calls plain_run_end directly, because
 * a wrong stop there depends on byte positions that short documents rarely reach. Tests build
 * their own input and share nothing but the process locale, which one of them changes and puts
 * back.
 */
#include "common/json/value.h"

#include "common/json/record.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

namespace tavro::json {
namespace {

TEST(JsonParse, AcceptsEveryKindOfValue) {
  auto v = parse(R"( {"a":[1,-2,3.5,1e2,true,false,null,"x\u00e9\ud83d\ude00"],"b":{}} )");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  const auto& a = v->find("a")->as_array();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_TRUE(a[0].is_integer());
  EXPECT_EQ(a[1].as_integer().magnitude, 2u);
  EXPECT_TRUE(a[1].as_integer().negative);
  EXPECT_EQ(a[2].type(), Value::Type::number);
  EXPECT_EQ(a[3].type(), Value::Type::number) << "1e2 is not an integer token";
  EXPECT_EQ(a[3].as_float().text, "1e2");
  // U+00E9 becomes two UTF-8 bytes. The surrogate pair joins into one code point, 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600, which takes four.
  EXPECT_EQ(a[7].as_string(), "x\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, KeepsRepeatedKeysAndFindsTheLast) {
  auto v = parse(R"({"k":1,"k":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->find("k")->as_integer().magnitude, 2u);
}

TEST(JsonParse, MarksIntegersTooWideForSixtyFourBits) {
  // 2^64, one more than a 64-bit magnitude holds; the second text is 2^64 - 1, the largest that
  // fits.
  auto v = parse("18446744073709551616");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->as_integer().overflow);
  auto w = parse("18446744073709551615");
  EXPECT_FALSE(w->as_integer().overflow);
}

TEST(JsonParse, KeepsTheValueOfTooWideIntegersAsADouble) {
  auto v = parse("[18446744073709551616,-9223372036854775809,1180591620717411303424]");
  ASSERT_TRUE(v.ok());
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_double(), 18446744073709551616.0);
  // Doubles just above 2^63 lie 2048 apart, so the token and this literal both round to -2^63.
  EXPECT_EQ(a[1].as_double(), -9223372036854775809.0);
  EXPECT_EQ(a[2].as_double(), 0x1p70);
  EXPECT_EQ(free_form(*v).dump(), "[1.8446744073709552e+19,-9.223372036854776e+18,1.1805916207174113e+21]");
  auto huge = parse(std::string(400, '9'));
  ASSERT_FALSE(huge.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // position text after it free.
  EXPECT_EQ(huge.error().message().rfind("number out of range", 0), 0u);
}

TEST(JsonParse, AnIntegerTooWideKeepsItsSign) {
  auto v = parse("-18446744073709551616");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->as_integer().overflow);
  EXPECT_TRUE(v->as_integer().negative) << "not read as a positive overflow";
  // Zero drops its minus sign as an integer, unlike the float zero in
  // ReadsNumbersOutsideADoublesRange.
  EXPECT_FALSE(parse("-0")->as_integer().negative);
}

TEST(JsonParse, RefusesMalformedText) {
  struct Case { const char* text; const char* error_start; };
  // Among the byte cases, C0 AF is an overlong form of '/', and ED A0 80 is the surrogate U+D800
  // encoded directly.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1,]", "trailing comma"},
      {"{a:1}", "key must be a string"},
      {"01", "invalid number"},
      {"1.", "invalid number"},
      {"NaN", "expected value"},
      {"\"\x01\"", "control character"},
      {"\"\xC0\xAF\"", "invalid unicode code point"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\\udc00\"", "lone leading surrogate"},
      {"\"\\x\"", "invalid escape"},
      {"// c\n{}", "expected value"},
      {"1e999", "number out of range"},
      {"[", "EOF while parsing a value"},
      {"{\"a\" 1}", "expected `:`"},
  };
  for (const auto& c : cases) {
    // The text ends at its first NUL here, so a case holding a NUL byte would need a string_view
    // with a length.
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().message().rfind(c.error_start, 0), 0u) << c.text << " -> " << v.error().message();
  }
}

TEST(JsonParse, AllowsOnlyJsonWhiteSpaceAroundTheValue) {
  EXPECT_TRUE(parse(" \t\r\n{} \t\r\n").ok());
  EXPECT_FALSE(parse("{}\v").ok());
  EXPECT_FALSE(parse("{}\xC2\xA0").ok());
}

TEST(JsonParse, CapsNesting) {
  // The brackets balance, so only the nesting cap of 256 can refuse this text.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message().find("recursion limit"), std::string::npos);
  std::string ok(200, '[');
  ok += std::string(200, ']');
  EXPECT_TRUE(parse(ok).ok());
}

TEST(JsonParse, ReadsNumbersOutsideADoublesRange) {
  auto tiny = parse("[1e-400,-0.0001e-330,5e-324]");
  ASSERT_TRUE(tiny.ok());
  const auto& a = tiny->as_array();
  EXPECT_EQ(a[0].as_double(), 0.0);
  EXPECT_EQ(a[1].as_double(), 0.0);
  // -0.0 == 0.0 holds, so the comparison above can't show that the sign survived.
  EXPECT_TRUE(std::signbit(a[1].as_double()));
  EXPECT_EQ(a[2].as_double(), 5e-324);
  // 0.001e312 equals 1e309: the range check has to weigh the digits together with the exponent.
  for (const char* big : {"1e309", "-1.5e400", "0.001e312"}) {
    auto v = parse(big);
    ASSERT_FALSE(v.ok()) << big;
    EXPECT_EQ(v.error().message().rfind("number out of range", 0), 0u) << big;
  }
}

TEST(JsonParse, ReadsNumbersTheSameUnderADecimalCommaLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that `old` points to.
  std::string saved = old ? old : "C";
  bool set = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252", "German"})
    if (std::setlocale(LC_NUMERIC, name)) {
      set = true;
      break;
    }
  if (!set) GTEST_SKIP() << "no locale with a decimal comma is installed";
  bool comma = std::localeconv()->decimal_point[0] == ',';
  auto v = parse("[2.5,1.25e2]");
  // Restored before any ASSERT, which returns from the test on failure and would leave the comma
  // locale to the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(comma);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_array()[0].as_double(), 2.5);
  EXPECT_EQ(v->as_array()[1].as_double(), 125.0);
}

TEST(JsonParse, CapsNestingAtAChosenDepth) {
  auto nested = [](int n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  EXPECT_TRUE(parse(nested(127, '[', ']'), 127).ok());
  // Objects count towards the cap too: one object and 127 arrays make 128 levels. The five bytes
  // before the brackets put the 127th bracket at column 5 + 127 = 132.
  auto v = parse("{\"a\":" + nested(127, '[', ']') + "}", 127);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 132");
  EXPECT_FALSE(parse(nested(128, '[', ']'), 127).ok());
}

TEST(JsonParse, RecordsWhereValuesEnd) {
  auto v = parse("{\n  \"a\": 12,\n  \"b\": \"x\"\n}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("a")->end.line, 2u);
  // The column is that of the value's last byte: in `  "a": 12,` the 2 is the ninth byte.
  EXPECT_EQ(v->find("a")->end.column, 9u);
  EXPECT_EQ(v->end.line, 4u);
  EXPECT_EQ(v->end.column, 1u);
}

// The run a string's text copies whole ends at the first byte that needs a
// look of its own, wherever it stands against the blocks it is scanned in.
TEST(JsonText, APlainRunEndsAtTheFirstByteThatIsNotPlain) {
  const std::pair<char, bool> bytes[] = {{'a', true},    {' ', true},     {'~', true},   {'\x7f', true},
                                         {'"', false},   {'\\', false},   {'\n', false}, {'\0', false},
                                         {'\x1f', false}, {'\x80', false}, {'\xff', false}};
  for (const auto& [byte, plain] : bytes) {
    for (std::size_t at = 0; at < 40; ++at) {
      // Starting at 3 shifts the sixteen-byte blocks to 3-18 and 19-34 and leaves bytes 35-47 to
      // the single-byte loop; from 0 the 48 bytes are three whole blocks.
      for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
        std::string s(48, 'x');
        s[at] = byte;
        // A stopping byte before the start is never looked at, so the run goes to the end.
        std::size_t expected = plain || at < from ? s.size() : at;
        EXPECT_EQ(plain_run_end(s, from), expected) << static_cast<int>(byte) << " at " << at << " from " << from;
        if (at >= from) {  // the text ends just after that byte
          // Cutting the text moves the byte into the tail: with at = 20 and from = 0, bytes 16-20
          // are too few for a block.
          EXPECT_EQ(plain_run_end(std::string_view(s).substr(0, at + 1), from), plain ? at + 1 : at);
        }
      }
    }
  }
  EXPECT_EQ(plain_run_end("", 0), 0u);
}

}  // namespace
}  // namespace tavro::json
