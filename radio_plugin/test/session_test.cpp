/*
 * Runs the plugin's control protocol in memory and checks the key that guards it. Session feeds a
 * string of request lines through a LineReader into run_session and collects the answers in
 * another string, with a clock that stands still and a CaptureRing that lasts across runs. Tests
 * compare the exact answer bytes, then look into the ring for what a request changed. The key
 * tests read key files from a temporary directory and compare keys byte by byte.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "radio_plugin/src/control.h"
#include "radio_plugin/test/support.h"
#include "tests/support/temp_dir.h"

namespace tavro::radio {
namespace {

using std::string_literals::operator""s;

// One session over the given client bytes; the bytes it answered.
struct Session {
  CaptureRing capture;
  // In milliseconds: ARM 5 moves the armed time from 1'000'000 to 1'005'000.
  std::uint64_t now = 1'000'000;
  std::string written;
  std::size_t writes = 0;
  // The default lets every write through. The count in writes runs on across calls of run, while
  // written starts afresh each time.
  std::size_t fail_after_writes = SIZE_MAX;

  std::string run(std::string input) {
    std::size_t at = 0;
    // Hands over as much as fits the reader's buffer. Once the input is used up n is 0, which the
    // reader takes as the end of the connection.
    protocol::LineReader reader([&](char* buf, std::size_t size) -> Result<std::size_t> {
      const std::size_t n = std::min(size, input.size() - at);
      std::memcpy(buf, input.data() + at, n);
      at += n;
      return n;
    });
    written.clear();
    run_session(
        reader,
        [&](std::string_view bytes) -> tavro::Status {
          // Compares before counting: with fail_after_writes at 1 the first write sees 0 and
          // passes, the second sees 1 and fails.
          if (writes++ >= fail_after_writes) return Error("the pipe broke");
          written += bytes;
          return {};
        },
        capture, [&] { return now; });
    return written;
  }
};

// A bad line gets its error and the session goes on, so nine lines give nine answers. Request
// names are case-sensitive. For CUT the range is checked before surplus arguments: "CUT 10 5 7"
// has both faults and reports the range.
TEST(ControlSession, AnswersEveryLineInOrder) {
  Session s;
  EXPECT_EQ(s.run("HELLO\nhello\nHELLO x\n\n   \nARM\nCUT 5 10 7\nCUT 10 5 7\nSTATUS\n"),
            "TAVRO-RADIO 1 0.2.0\nERR unknown request\nERR too many arguments\nERR empty request\n"
            "ERR empty request\nERR expected a number\nERR too many arguments\nERR bad range\nSTATUS 0 0\n");
}

// The seconds are held between 1 and 30: ARM 0 arms until 1'001'000 and ARM 1000 until 1'030'000.
// Blanks, tabs and a carriage return around the words don't matter.
TEST(ControlSession, ArmsForTheAskedSecondsFromNow) {
  struct Case {
    std::string line;
    std::uint64_t until;
  };
  const Case cases[] = {
      {"ARM 0", 1'001'000}, {"ARM 5", 1'005'000}, {"ARM 30", 1'030'000},
      {"ARM 1000", 1'030'000}, {"ARM +7", 1'007'000}, {"  ARM\t5 \r", 1'005'000},
  };
  for (const auto& c : cases) {
    Session s;
    EXPECT_EQ(s.run(c.line + "\n"), "OK\n") << c.line;
    EXPECT_EQ(s.capture.armed_until(), c.until) << c.line;
  }
  Session s;
  EXPECT_EQ(s.run("ARM 5\nSTATUS\nDISARM\nSTATUS\n"), "OK\nSTATUS 1 0\nOK\nSTATUS 0 0\n");
  EXPECT_EQ(s.capture.armed_until(), 0u);
}

// The first value of each pair is used, and every three of them are averaged into one sample: (30
// + 31 - 4) / 3 = 19 and (-5 + 7 + 100) / 3 = 34. The answer gives the number of samples, then the
// number of blocks they came from. Both ends of the range are inclusive: 999980 to 999990 takes
// both blocks, and starting at 999981 loses the first.
TEST(ControlSession, CutsTheExactSamples) {
  Session s;
  s.capture.arm_until(s.now + 5000);
  const std::vector<std::int16_t> first = {30, 1, 31, 1, -4, 1, -5, 1, 7, 1, 100, 1};
  const std::vector<std::int16_t> second = {-300, 0, -300, 0, -300, 0};
  s.capture.on_captured_voice(s.now - 20, first.data(), first.size(), 2, 2);
  s.capture.on_captured_voice(s.now - 10, second.data(), second.size(), 2, 2);
  EXPECT_EQ(s.run("CUT 999980 999990\n"), "PCM 3 2\n" + test::pcm_bytes({19, 34, -300}));
  EXPECT_EQ(s.run("CUT 999981 999990\n"), "PCM 1 1\n" + test::pcm_bytes({-300}));
  EXPECT_EQ(s.run("CUT 1 2\nSTATUS\n"), "PCM 0 0\nSTATUS 1 0\n");
}

// Even a bare line feed, which is answered with an error, counts as contact; a connection that
// ends without a byte does not.
TEST(ControlSession, EveryLineWithABytesIsContact) {
  Session s;
  s.run("\n");
  EXPECT_TRUE(s.capture.launcher_recently_active(s.now));
  Session t;
  t.run("");
  EXPECT_FALSE(t.capture.launcher_recently_active(t.now));
}

// A line is cut after 256 bytes and the rest is treated as the next line, so 300 letters become
// lines of 256 and 44 and get two answers.
TEST(ControlSession, SplitsOverlongLinesAtTheCap) {
  Session s;
  EXPECT_EQ(s.run(std::string(300, 'A') + "\n"), "ERR unknown request\nERR unknown request\n");
  // The 256-byte cut after "STATUS" and blanks leaves a line of its own.
  EXPECT_EQ(s.run("STATUS" + std::string(250, ' ') + "HELLO\n"), "STATUS 0 0\nTAVRO-RADIO 1 0.2.0\n");
}

// The session stops at the bad line without an error, and the HELLO after it goes unanswered. In
// the second input 255 blanks and the first byte of the character fill the 256, so the cut leaves
// half a character.
TEST(ControlSession, EndsSilentlyOnBytesThatAreNotUtf8) {
  Session s;
  EXPECT_EQ(s.run("HELLO\n\xFF\nHELLO\n"), "TAVRO-RADIO 1 0.2.0\n");
  // A cut that splits a two-byte character.
  EXPECT_EQ(s.run("HELLO\n" + std::string(255, ' ') + "\xC3\xA9\nHELLO\n"), "TAVRO-RADIO 1 0.2.0\n");
}

TEST(ControlSession, AnswersALastLineWithoutLineFeed) {
  Session s;
  EXPECT_EQ(s.run("HELLO\nSTATUS"), "TAVRO-RADIO 1 0.2.0\nSTATUS 0 0\n");
}

// A request takes effect before its answer is written, so ARM 5 still arms the capture although
// its OK is lost.
TEST(ControlSession, AFailedWriteEndsTheSession) {
  Session s;
  s.fail_after_writes = 1;
  EXPECT_EQ(s.run("HELLO\nARM 5\nARM 9\n"), "TAVRO-RADIO 1 0.2.0\n");
  EXPECT_EQ(s.capture.armed_until(), 1'005'000u);  // the second line was carried out, the third never read
}

// A key is at least 32 ASCII letters or digits after trimming; key32 has exactly 32, and 35 are
// fine too. Anything else, a missing file included, reads as no key.
TEST(ControlKey, ReadsTheKeyFile) {
  tavro::test::TempDir dir;
  const std::string key32 = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string content;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {key32, key32},
      {key32 + "\n", key32},
      {"  " + key32 + " \r\n", key32},
      {key32 + "xyz", key32 + "xyz"},
      {key32.substr(1), std::nullopt},           // 31 characters
      {key32.substr(1) + "-", std::nullopt},     // a hyphen
      {key32.substr(1) + "\xC3\xA9", std::nullopt},  // a non-ASCII letter
      {key32 + "\xFF", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("tavro_radio/key", c.content);
    EXPECT_EQ(read_control_key(path), c.key) << c.content;
  }
  EXPECT_EQ(read_control_key(dir / "missing"), std::nullopt);
  EXPECT_EQ(key_file(dir.path()), dir / "tavro_radio/key");
}

// The lengths must agree as well, so neither a prefix nor a longer text matches.
TEST(ControlKey, MatchesOnlyTheSameBytes) {
  EXPECT_TRUE(key_matches("abc", "abc"));
  EXPECT_FALSE(key_matches("abd", "abc"));
  EXPECT_FALSE(key_matches("ab", "abc"));
  EXPECT_FALSE(key_matches("abcd", "abc"));
  EXPECT_FALSE(key_matches("", "abc"));
}

}  // namespace
}  // namespace tavro::radio
