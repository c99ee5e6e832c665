/*
 * Pins which "port:token" texts are accepted and which are refused, mostly at the edges of the
 * port range and around blanks.
 */
#include "eden_extension/src/bridge_address.h"

#include <gtest/gtest.h>

namespace tavro::eden {
namespace {

// Trimming touches only the outer ends, so the blank in "5000: abc" stays in the token.
TEST(ParseBridgeAddress, AcceptsAPortAndAToken) {
  struct Case { const char* value; std::uint16_t port; const char* token; };
  const Case cases[] = {
      {"5000:abc", 5000, "abc"},
      {"+5000:abc", 5000, "abc"},
      {"05000:abc", 5000, "abc"},
      {"0000000000005000:abc", 5000, "abc"},
      {"0:abc", 0, "abc"},
      {"1:abc", 1, "abc"},
      {"65535:abc", 65535, "abc"},
      {"5000:a:b:c", 5000, "a:b:c"},
      {"5000: abc", 5000, " abc"},
      {" \t5000:abc\t ", 5000, "abc"},
      {"\xC2\xA0" "5000:abc\xE2\x80\x83", 5000, "abc"},  // Unicode white space
  };
  for (const auto& c : cases) {
    auto a = parse_bridge_address(c.value);
    ASSERT_TRUE(a) << c.value;
    EXPECT_EQ(a->port, c.port) << c.value;
    EXPECT_EQ(a->token, c.token) << c.value;
  }
}

// "5000 :abc" fails because its blank is inside the text, and "5000:   " because trimming leaves
// no token.
TEST(ParseBridgeAddress, RejectsWhatIsNotAnAddress) {
  for (const char* value : {"65536:abc", "99999999999:abc", "-1:abc", "+:abc", "++5000:abc", ":abc",
                            "5000:", "5000 :abc", " 5000 :abc", "50 00:abc", "0x10:abc", "-0:abc",
                            "5000", "abc", "", "   ", "5000:   "}) {
    EXPECT_FALSE(parse_bridge_address(value)) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace tavro::eden
