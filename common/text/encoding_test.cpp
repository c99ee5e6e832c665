/*
 * Checks the encoders against known answers, the decoders against malformed input as well, and
 * random bytes for length and difference.
 */
#include "common/text/encoding.h"

#include <gtest/gtest.h>

namespace tavro::text {
namespace {

TEST(Encoding, Base64KnownAnswers) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    EXPECT_EQ(base64_decode(enc), raw);
  }
  EXPECT_EQ(base64_decode("dGF2cm8="), "tavro");
  EXPECT_EQ(base64_decode("Zm9v!"), std::nullopt);
  // The digits are valid, but the standard alphabet demands a length divisible by four.
  EXPECT_EQ(base64_decode("Zm8"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm9="), std::nullopt) << "non-zero unused bits";
}

TEST(Encoding, Base64UrlHasNoPadding) {
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  // 32 bytes are ten full groups and two bytes over: 40 + 3 = 43 digits.
  EXPECT_EQ(base64url_encode(std::string(32, '\0')).size(), 43u);
  EXPECT_EQ(base64url_encode(std::string(16, '\0')).size(), 22u);
  EXPECT_EQ(base64url_decode("-_8="), std::nullopt);
}

TEST(Encoding, LowercaseHex) {
  // The split literal keeps "9" out of the \xff escape, and the explicit length keeps the leading
  // zero byte.
  EXPECT_EQ(hex_lower(std::string("\x00\xab\xff" "9", 4)), "00abff39");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("0"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

TEST(Encoding, RandomBytesDiffer) {
  auto a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavro::text
