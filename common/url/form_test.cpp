/*
 * Checks percent-decoding, form reading and form writing against tables of inputs and expected
 * results, then writes pairs and reads them back. The tables cover incomplete escapes, empty
 * pieces, repeated names and broken UTF-8.
 */
#include <gtest/gtest.h>

#include "common/url/url.h"

namespace tavro::url {
namespace {

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2F%2f"), "a b//");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%4g"), "%zz%4g");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // The result is raw bytes, not checked as text; the explicit length keeps the zero byte in the
  // expected value.
  EXPECT_EQ(percent_decode("%FF%00"), std::string("\xFF\0", 2));
  EXPECT_EQ(percent_decode("a+b"), "a+b") << "plus is only a blank in forms";
}

// Expected pairs recorded from URLSearchParams.
TEST(FormParse, ReadsPairs) {
  struct Case { const char* input; FormPairs pairs; };
  // Repeated names stay as separate pairs in input order. For %F0%80%80 three replacements are
  // expected: 80 is outside the range allowed after F0, so the lead byte is replaced alone, and
  // then each 80 as a stray byte.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&&a=2&", {{"a", "1"}, {"a", "2"}}},
      {"na+me=Alpha+One&x=Alpha%20One", {{"na me", "Alpha One"}, {"x", "Alpha One"}}},
      {"%73erver=%2B1%26", {{"server", "+1&"}}},
      {"a=%zz%4", {{"a", "%zz%4"}}},
      {"a=%C3%A9&b=\xC3\xA9", {{"a", "\xC3\xA9"}, {"b", "\xC3\xA9"}}},
      // Each broken UTF-8 sequence becomes one U+FFFD, the way browsers decode.
      {"a=%FF&b=%C3&c=%E2%82", {{"a", "\xEF\xBF\xBD"}, {"b", "\xEF\xBF\xBD"}, {"c", "\xEF\xBF\xBD"}}},
      {"a=%F0%80%80", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"a=%ED%A0%80x", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"}}},
      {"a=%E2%82x", {{"a", "\xEF\xBF\xBDx"}}},
      {"a=\xFF", {{"a", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.input), c.pairs) << c.input;
}

// Expected text recorded from URLSearchParams.toString().
TEST(FormSerialize, WritesPairs) {
  struct Case { FormPairs pairs; const char* text; };
  // Of the punctuation in the "k" case only "*", "-", "." and "_" stay bare. The byte FF is
  // written as an escaped U+FFFD, so an ill-formed value does not read back unchanged.
  const Case cases[] = {
      {{}, ""},
      {{{"a", "1"}, {"b", ""}}, "a=1&b="},
      {{{"", ""}}, "="},
      {{{"redirect_uri", "http://127.0.0.1:4711/callback"}},
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"},
      {{{"k", "AZaz09*-._ !'()~+&=%/?#"}}, "k=AZaz09*-._+%21%27%28%29%7E%2B%26%3D%25%2F%3F%23"},
      {{{"\xC3\xA9", "\xE2\x98\x83"}}, "%C3%A9=%E2%98%83"},
      {{{"a", "\xFF"}}, "a=%EF%BF%BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_form(c.pairs), c.text) << c.text;
}

TEST(FormRoundTrip, WhatIsWrittenReadsBack) {
  // These texts hold the form's own separators, a plus and a percent sign, which would be misread
  // if written bare, plus an empty name and a four-byte character.
  const FormPairs pairs = {{"a b", "c&d=e"}, {"+", "%"}, {"", "\xF0\x9F\x98\x80"}};
  EXPECT_EQ(parse_form(serialize_form(pairs)), pairs);
}

}  // namespace
}  // namespace tavro::url
