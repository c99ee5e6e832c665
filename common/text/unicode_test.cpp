#include "common/text/unicode.h"

#include <gtest/gtest.h>

namespace tavro::text {
namespace {

TEST(Unicode, LowerCasesByUnicodeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\ArmaMods", "d:\\armamods"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                    // ÄRGER
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xC4\xB0", "i\xCC\x87"},                           // İ lowers to i + combining dot
      {"TS3CLIENT_WIN64.EXE", "ts3client_win64.exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

}  // namespace
}  // namespace tavro::text
