/*
 * Pins the text protocol between the radio plugin and its client: how request lines are parsed and
 * written back, which bytes the replies consist of, how the client reads replies, and how a byte
 * stream is split into lines and raw sample bytes. The request table works by round trip, so one
 * string comparison covers both accepted and refused lines. The stream tests run LineReader over a
 * scripted source, which puts read boundaries and failures at chosen places without a real pipe.
 */
#include "radio_plugin/clip/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tavro::radio::protocol {
namespace {

using std::string_literals::operator""s;

// Folds both outcomes into one string. A parsed request is written back through request_line, so
// the result shows the value after clamping and clean-up: "ARM 007" comes back as "ARM 7".
std::string parsed(std::string_view line) {
  auto r = parse_control_request(line);
  if (!r) return "ERR " + std::string(message(r.error()));
  return request_line(*r);
}

TEST(ControlRequest, ParsesTheRequestTable) {
  struct Case {
    std::string line, result;
  };
  // ARM is clamped to 1 to 30 rather than refused, but CUT fails when its end lies before its
  // start or more than 15000 after it. The range is judged before surplus words: "CUT 10 5 7" is a
  // bad range, while "CUT 5 10 7" has too many arguments. The row with the two huge numbers spans
  // exactly 15000 up to the largest 64-bit value, so the range check must not wrap there.
  const Case cases[] = {
      {"HELLO", "HELLO"},
      {"hello", "ERR unknown request"},
      {"HELLO there", "ERR too many arguments"},
      {"", "ERR empty request"},
      {"   ", "ERR empty request"},
      {"DISARM", "DISARM"},
      {"STATUS", "STATUS"},
      {"STATUS 1", "ERR too many arguments"},
      {"ARM", "ERR expected a number"},
      {"ARM 0", "ARM 1"},
      {"ARM 5", "ARM 5"},
      {"ARM 30", "ARM 30"},
      {"ARM 1000", "ARM 30"},
      {"ARM +7", "ARM 7"},
      {"ARM 007", "ARM 7"},
      {"ARM 18446744073709551615", "ARM 30"},
      {"ARM -1", "ERR expected a number"},
      {"ARM +", "ERR expected a number"},
      {"ARM -", "ERR expected a number"},
      {"ARM ++1", "ERR expected a number"},
      {"ARM 1.5", "ERR expected a number"},
      {"ARM 0x10", "ERR expected a number"},
      {"ARM 18446744073709551616", "ERR expected a number"},
      {"ARM 5 6", "ERR too many arguments"},
      {"  ARM\t5 \r\n", "ARM 5"},
      {"ARM\v5", "ERR unknown request"},  // the vertical tab separates nothing
      {"ARM\f5", "ARM 5"},
      {"CUT 100 100", "CUT 100 100"},
      {"CUT 100 15100", "CUT 100 15100"},
      {"CUT 100 15101", "ERR bad range"},
      {"CUT 200 100", "ERR bad range"},
      {"CUT 100", "ERR expected a number"},
      {"CUT", "ERR expected a number"},
      {"CUT x 100", "ERR expected a number"},
      {"CUT 10 5 7", "ERR bad range"},
      {"CUT 5 10 7", "ERR too many arguments"},
      {"CUT 18446744073709536615 18446744073709551615", "CUT 18446744073709536615 18446744073709551615"},
      {"Cut 1 2", "ERR unknown request"},
      {"PCM 1 2", "ERR unknown request"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.result) << c.line;
}

TEST(ControlRequest, NumberRule) {
  EXPECT_EQ(parse_number("+0"), 0u);
  // Leading zeros do not count towards overflow, so the length of the text cannot serve as the
  // limit.
  EXPECT_EQ(parse_number("00000000000000000000000042"), 42u);
  EXPECT_EQ(parse_number(" 1"), std::nullopt);
  EXPECT_EQ(parse_number(""), std::nullopt);
  EXPECT_EQ(read_number("").error().to_string(), "cannot parse integer from empty string");
  EXPECT_EQ(read_number("+").error().to_string(), "invalid digit found in string");
  // The twenty nines are already too large, yet the bad digit after them decides the message, so
  // overflow must not end the scan early.
  EXPECT_EQ(read_number("99999999999999999999x").error().to_string(), "invalid digit found in string");
  EXPECT_EQ(read_number("99999999999999999999").error().to_string(), "number too large to fit in target type");
}

TEST(ControlReplies, AreByteExact) {
  EXPECT_EQ(hello_reply(), "TAVRO-RADIO 1 0.2.0\n");
  EXPECT_EQ(ok_reply(), "OK\n");
  EXPECT_EQ(status_reply(true, 4980), "STATUS 1 4980\n");
  EXPECT_EQ(status_reply(false, 0), "STATUS 0 0\n");
  EXPECT_EQ(pcm_reply(0, 0), "PCM 0 0\n");
  EXPECT_EQ(error_reply(RequestError::bad_range), "ERR bad range\n");
}

TEST(ControlReplies, ClientSideReading) {
  EXPECT_TRUE(is_hello_reply("TAVRO-RADIO 1 0.2.0"));
  // The space after the protocol number is part of what must match, while the version behind it
  // may be empty.
  EXPECT_TRUE(is_hello_reply("TAVRO-RADIO 1 "));
  EXPECT_FALSE(is_hello_reply("TAVRO-RADIO 2 0.3.0"));
  EXPECT_FALSE(is_hello_reply("TAVRO-RADIO 1"));

  EXPECT_EQ(*parse_pcm_reply("PCM 256000 20"), (PcmHead{256000, 20}));
  // Replies are read more loosely than requests: words after the second number are ignored here,
  // whereas a request with surplus words is refused.
  EXPECT_EQ(*parse_pcm_reply("PCM +5 3 extra"), (PcmHead{5, 3}));
  // A missing number quotes the whole line back, but a word that is not a number, as in "PCM x 3"
  // below, passes on the number reader's own message.
  EXPECT_EQ(parse_pcm_reply("PCM 5").error().to_string(), R"(the TeamSpeak plugin answered "PCM 5")");
  EXPECT_EQ(parse_pcm_reply("ERR bad range").error().to_string(),
            R"(the TeamSpeak plugin answered "ERR bad range")");
  EXPECT_EQ(parse_pcm_reply("PCM x 3").error().to_string(), "invalid digit found in string");

  EXPECT_EQ(*parse_status_reply("STATUS 1 4980"), (StatusReply{true, 4980}));
  EXPECT_FALSE(parse_status_reply("STATUS 2 0"));

  // Line feeds and control characters are escaped, so a strange answer still makes a one-line
  // error text.
  EXPECT_EQ(answered("a\"b\\c\nd\x01"), R"(the TeamSpeak plugin answered "a\"b\\c\nd\u{1}")");
}

TEST(LineLength, StopsAtTheLineFeedOrTheCap) {
  EXPECT_EQ(bounded_line_length("ab\ncd"), 3u);
  EXPECT_EQ(bounded_line_length("abc"), 3u);
  EXPECT_EQ(bounded_line_length(""), 0u);
  EXPECT_EQ(bounded_line_length(std::string(300, 'a')), 256u);
  EXPECT_EQ(bounded_line_length(std::string(255, 'a') + "\n"), 256u);
  // The line feed is the 257th byte here, outside the cap, so it is left for the next read.
  EXPECT_EQ(bounded_line_length(std::string(256, 'a') + "\n"), 256u);
}

// A source that hands out its pieces one read at a time; the piece "!fail"
// is a failing read.
LineReader::Source pieces(std::vector<std::string> parts) {
  struct State {
    std::vector<std::string> parts;
    // `offset` is the position inside the current piece, needed when a piece is larger than the
    // caller's buffer.
    std::size_t part = 0, offset = 0;
  };
  // Held through a shared pointer so that copies of the returned callable advance one common
  // position.
  auto st = std::make_shared<State>(State{std::move(parts)});
  return [st](char* buf, std::size_t size) -> Result<std::size_t> {
    // Zero bytes means the end of the stream. An empty piece would also give zero and look like
    // the end, so pieces must not be empty.
    if (st->part == st->parts.size()) return std::size_t{0};
    const std::string_view rest = std::string_view(st->parts[st->part]).substr(st->offset);
    // The position does not move on a failure, so a further read fails again.
    if (rest == "!fail") return Error("the pipe broke");
    const std::string_view taken = rest.substr(0, size);
    std::memcpy(buf, taken.data(), taken.size());
    st->offset += taken.size();
    if (st->offset == st->parts[st->part].size()) {
      ++st->part;
      st->offset = 0;
    }
    return taken.size();
  };
}

TEST(LineReader, ReadsBoundedLinesAcrossPieces) {
  LineReader r(pieces({"HEL", "LO\nARM", " 5\n" + std::string(300, 'x') + "\nlast"}));
  EXPECT_EQ(*r.read_bounded_line(), "HELLO\n");
  EXPECT_EQ(*r.read_bounded_line(), "ARM 5\n");
  // An overlong line is not dropped: its first 256 bytes come out without a line feed, and the
  // other 44 follow as a line of their own.
  EXPECT_EQ(*r.read_bounded_line(), std::string(256, 'x'));
  EXPECT_EQ(*r.read_bounded_line(), std::string(44, 'x') + "\n");
  EXPECT_EQ(*r.read_bounded_line(), "last");
  // At the end of the stream the result is an empty string, not an error. A blank line would still
  // carry its line feed, so the two can be told apart.
  EXPECT_EQ(*r.read_bounded_line(), "");
}

TEST(LineReader, RefusesInvalidUtf8AndPassesSourceFailures) {
  // The 256-byte cut splits a two-byte character.
  LineReader split(pieces({std::string(255, 'a') + "\xC3\xA9\n"}));
  EXPECT_EQ(split.read_bounded_line().error().to_string(), "stream did not contain valid UTF-8");
  LineReader bad(pieces({"OK\xFF\n"}));
  EXPECT_EQ(bad.read_bounded_line().error().to_string(), "stream did not contain valid UTF-8");
  LineReader broken(pieces({"ab", "!fail"}));
  EXPECT_EQ(broken.read_bounded_line().error().to_string(), "the pipe broke");
}

TEST(LineReader, ReadsExactByteCountsAfterALine) {
  // The `s` suffix keeps the zero bytes, at which a plain literal would be cut short. The six
  // sample bytes straddle both pieces, so bytes that arrive together with the header line must be
  // kept for read_exact.
  LineReader r(pieces({"PCM 3 1\n\x01\x00\x02"s, "\x00\x03\x00OK\n"s}), 5);
  EXPECT_EQ(*r.read_bounded_line(), "PCM 3 1\n");
  EXPECT_EQ(*r.read_exact(6), "\x01\x00\x02\x00\x03\x00"s);
  EXPECT_EQ(*r.read_bounded_line(), "OK\n");
  EXPECT_EQ(r.read_exact(2).error().to_string(), "the stream ended early");
}

}  // namespace
}  // namespace tavro::radio::protocol
