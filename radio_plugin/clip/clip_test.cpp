#include "radio_plugin/clip/clip.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavro::radio {
namespace {

using std::string_literals::operator""s;

// The prefix is put together here so this test binary holds no 20-byte run.
std::string marker(std::string_view version_and_rest) {
  return std::string("TAVRO-RADIO-") + "VERSION=" + std::string(version_and_rest);
}

TEST(VersionMarker, ReadsTheFirstMarkerOnly) {
  struct Case {
    std::string bytes;
    std::optional<PluginVersion> version;
  };
  const Case cases[] = {
      {"junk" + marker("0.2.0\0"s) + "more", PluginVersion{0, 2, 0}},
      {marker("+1.2.3\0"s), PluginVersion{1, 2, 3}},
      {marker("1.2.3.4\0"s), PluginVersion{1, 2, 3}},
      {marker("18446744073709551615.0.7\0"s), PluginVersion{UINT64_MAX, 0, 7}},
      {marker("18446744073709551616.0.7\0"s), std::nullopt},
      {marker("1.2\0"s), std::nullopt},
      {marker("1..3\0"s), std::nullopt},
      {marker("1.2.3-beta\0"s), std::nullopt},
      {marker("1.-2.3\0"s), std::nullopt},
      {marker("1.+.3\0"s), std::nullopt},
      {marker("1.2. 3\0"s), std::nullopt},
      {marker("1.2.\xFF\0"s), std::nullopt},
      {marker("\0"s), std::nullopt},
      {marker("1.2.3"), std::nullopt},                       // no NUL at all
      {marker(""), std::nullopt},                            // the prefix ends the input
      {marker("1.2.3") + std::string(40, 'x') + "\0"s, std::nullopt},  // NUL beyond 32 bytes
      // The first marker is broken: a good second one is not looked at.
      {marker("1.2\0"s) + marker("3.4.5\0"s), std::nullopt},
      {"TAVRO-RADIO-VERSION", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_marker(c.bytes), c.version) << c.bytes;
}

TEST(VersionMarker, VersionTextUpTo31Bytes) {
  const std::string text31 = std::string(26, '0') + "1.2.3";  // 31 bytes
  ASSERT_EQ(text31.size(), 31u);
  EXPECT_EQ(parse_version_marker(marker(text31 + "\0"s)), (PluginVersion{1, 2, 3}));
  EXPECT_EQ(parse_version_marker(marker("0" + text31 + "\0"s)), std::nullopt);
}

TEST(VersionMarker, ComparesByMajorMinorPatch) {
  EXPECT_LT((PluginVersion{0, 2, 0}), (PluginVersion{0, 10, 0}));
  EXPECT_LT((PluginVersion{0, 9, 9}), (PluginVersion{1, 0, 0}));
  EXPECT_LT((PluginVersion{1, 0, 1}), (PluginVersion{1, 0, 2}));
}

TEST(NormaliseClip, MatchesTheLoudnessTable) {
  struct Case {
    std::vector<std::int16_t> in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{0, 0, 0}, {0, 0, 0}},                                   // RMS floored at 1, gain capped, zero stays zero
      {{1000, -1000}, {3277, -3277}},                           // gain 3.2768
      {{100, -100, 100, -100}, {3162, -3162, 3162, -3162}},     // capped at +30 dB
      {{3277, -3277}, {3277, -3277}},                           // already above -20 dBFS
      {{10000, -20000, 5000}, {10000, -20000, 5000}},
      {{-32768}, {-32768}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_clip(c.in), c.out) << ::testing::PrintToString(c.in);
}

std::vector<std::int16_t> quiet_with(std::initializer_list<std::int16_t> head) {
  std::vector<std::int16_t> v(1000, 0);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

TEST(NormaliseClip, LoudestSampleLandsAt32000) {
  // Wanted gain about 6.5; the peak allows only 2.
  EXPECT_EQ(normalise_clip(quiet_with({16000, 100, -100})), quiet_with({32000, 200, -200}));
}

TEST(NormaliseClip, RoundsHalvesAwayFromZero) {
  // RMS 1 -> gain capped at 31.62...: 1 -> 32 (31.6), and a clip whose
  // gain is exactly 2.5 turns 1 into 3 and -1 into -3.
  EXPECT_EQ(normalise_clip(std::vector<std::int16_t>{1, -1}), (std::vector<std::int16_t>{32, -32}));
  // The peak limit 32000 / 12800 is 2.5 exactly.
  EXPECT_EQ(normalise_clip(quiet_with({12800, 1, -1})), quiet_with({32000, 3, -3}));
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(EncodeWav, WritesTheExactHeaderAndSamples) {
  const std::string wav = encode_wav(std::vector<std::int16_t>{1, -2, 0x1234});
  const std::string expected =
      "RIFF"s + "\x2A\0\0\0"s + "WAVE" + "fmt " + "\x10\0\0\0"s + "\x01\0"s + "\x01\0"s + "\x80\x3E\0\0"s +
      "\x00\x7D\0\0"s + "\x02\0"s + "\x10\0"s + "data" + "\x06\0\0\0"s + "\x01\x00\xFE\xFF\x34\x12"s;
  EXPECT_EQ(wav, expected);
  EXPECT_EQ(wav.size(), 50u);
  EXPECT_EQ(u32_at(wav, 4), 42u);
  EXPECT_EQ(u32_at(wav, 40), 6u);
}

TEST(EncodeWav, EmptyClipIsAHeaderOnly) {
  const std::string wav = encode_wav({});
  EXPECT_EQ(wav.size(), 44u);
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(u32_at(wav, 40), 0u);
  EXPECT_EQ(wav.substr(36, 4), "data");
}

}  // namespace
}  // namespace tavro::radio
