#include "common/text/text.h"

#include <gtest/gtest.h>

namespace tavro::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n a\n", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},             // NBSP, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},         // line separator, thin space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // zero-width space is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},
      {"   ", ""},
      {"", ""},
      {" \xC2\xA0 x \xC2\xA0\t", "x"},              // ASCII and other white space mixed at both ends
      {"\v\fx\x0B", "x"},
      {"\x1F x \x7F", "\x1F x \x7F"},                // control bytes that are not white space
      {"\x85x\xA0", "\x85x\xA0"},                    // lone bytes, not UTF-8: not U+0085 nor U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, BlankTextIsAbsent) {
  EXPECT_EQ(non_blank(std::optional<std::string>("  x ")), "x");
  EXPECT_EQ(non_blank(std::optional<std::string>(" \xC2\xA0 ")), std::nullopt);
  EXPECT_EQ(non_blank(std::optional<std::string>()), std::nullopt);
}

TEST(Text, CutsBetweenCharactersNeverInside) {
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(utf8_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(s, 10), s);
  EXPECT_EQ(utf8_prefix(s, 0), "");
}

TEST(Text, AMessageIsCutBetweenCharacters) {
  EXPECT_EQ(cut_for_message("short", 5), "short");
  EXPECT_EQ(cut_for_message("longer", 4), "long\u2026");
  // "é" is two bytes, "😀" four: a cut inside either backs off before it.
  EXPECT_EQ(cut_for_message("ab\xC3\xA9z", 3), "ab\u2026");
  EXPECT_EQ(cut_for_message("ab\xF0\x9F\x98\x80z", 5), "ab\u2026");
  EXPECT_EQ(cut_for_message("ab\xF0\x9F\x98\x80z", 6), "ab\xF0\x9F\x98\x80\u2026");
}

TEST(Text, ReplacesIllFormedUtf8) {
  EXPECT_TRUE(is_utf8("a\xC3\xA9"));
  EXPECT_FALSE(is_utf8("a\xC3"));
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

}  // namespace
}  // namespace tavro::text
