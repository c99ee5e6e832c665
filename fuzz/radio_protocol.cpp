// The radio control protocol as both ends read it: the plugin's request
// lines and number rule, the client's reply heads, and the line reader over
// a byte stream. The first byte sets the reader's buffer size and line limit,
// the rest is the stream. A request that reads is written and reads back to
// itself within its limits; the number rule agrees with the standard
// library's reader; the reader hands out the stream as it came, in lines no
// longer than their limit, and a CUT reply's samples are read whole.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "common/text/text.h"
#include "fuzz/fuzz.h"
#include "radio_plugin/clip/protocol.h"

using namespace tavro;
using namespace tavro::radio::protocol;

namespace {

// The number rule by other means: one optional "+", then digits only, read
// by std::from_chars.
void check_number(std::string_view word) {
  auto read = read_number(word);
  auto parsed = parse_number(word);
  fuzz::require(read.ok() == parsed.has_value(), "both number readers accept the same words");
  std::string_view digits = word.starts_with('+') ? word.substr(1) : word;
  bool only_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!only_digits) {
    fuzz::require(!read.ok(), "a word that is not digits is not a number");
    std::string why = read.error().to_string();
    fuzz::require(why == (word.empty() ? "cannot parse integer from empty string" : "invalid digit found in string"),
                  "a word that is not digits is refused for the right reason");
    return;
  }
  std::uint64_t expected = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  if (ec == std::errc::result_out_of_range) {
    fuzz::require(!read.ok() && read.error().to_string() == "number too large to fit in target type",
                  "a number beyond 64 bits is refused as too large");
    return;
  }
  fuzz::require(ec == std::errc() && end == digits.data() + digits.size(), "from_chars reads digits");
  fuzz::require(read.ok() && *read == expected && *parsed == expected, "a number reads as its value");
}

void check_request(std::string_view line) {
  auto request = parse_control_request(line);
  if (!request) {
    fuzz::require(!message(request.error()).empty(), "a refused request has a message");
    return;
  }
  if (auto* arm = std::get_if<Arm>(&*request))
    fuzz::require(arm->seconds >= 1 && arm->seconds <= kMaxArmSeconds, "ARM's seconds lie in 1..30");
  if (auto* cut = std::get_if<Cut>(&*request))
    fuzz::require(cut->from_ms <= cut->to_ms && cut->to_ms - cut->from_ms <= kMaxCutSpanMs,
                  "a CUT spans at most 15000 ms forwards");
  const std::string written = request_line(*request);
  fuzz::require(written.size() + 1 <= kLineLimit, "a request fits one line");
  auto again = parse_control_request(written);
  fuzz::require(again.ok() && again->index() == request->index() && request_line(*again) == written,
                "a written request reads back the same");
}

void check_replies(std::string_view reply) {
  const std::string_view trimmed = text::trim(reply);
  if (auto pcm = parse_pcm_reply(trimmed)) {
    auto again = parse_pcm_reply(text::trim(pcm_reply(pcm->samples, pcm->chunks)));
    fuzz::require(again.ok() && *again == *pcm, "a PCM head written by the plugin reads back the same");
  }
  if (auto status = parse_status_reply(trimmed)) {
    auto again = parse_status_reply(text::trim(status_reply(status->armed, status->buffered_ms)));
    fuzz::require(again.ok() && *again == *status, "a STATUS reply written by the plugin reads back the same");
  }
  if (is_hello_reply(trimmed)) fuzz::require(trimmed.starts_with(kHelloPrefix), "a greeting starts with the prefix");
  // The quoted reply goes into logs and onto the page: no control bytes.
  const std::string quoted = answered(reply);
  for (unsigned char c : quoted) fuzz::require(c >= 0x20 && c != 0x7F, "a quoted reply holds no control bytes");
}

// Reads `stream` the way the relay reads the plugin's replies: a line at a
// time, and after a PCM head its samples.
void check_reader(std::string_view stream, std::size_t buffer, std::size_t limit) {
  std::size_t offered = 0;
  LineReader reader(
      [&](char* buf, std::size_t size) -> Result<std::size_t> {
        // Hand the bytes out in uneven pieces, as a pipe may.
        std::size_t n = std::min({size, stream.size() - offered, 1 + offered % 7});
        std::copy_n(stream.data() + offered, n, buf);
        offered += n;
        return n;
      },
      buffer);
  std::size_t read = 0;  // bytes of the stream handed out so far
  for (;;) {
    const std::size_t expected = bounded_line_length(stream.substr(read), limit);
    fuzz::require(expected <= limit, "a line is never longer than its limit");
    auto line = reader.read_bounded_line(limit);
    if (!line) {
      fuzz::require(!text::is_utf8(stream.substr(read, expected)), "only a line that is not UTF-8 fails");
      return;
    }
    fuzz::require(*line == stream.substr(read, expected), "the reader hands out the stream's next line");
    if (line->empty()) {
      fuzz::require(read == stream.size(), "an empty line only at the end of the stream");
      return;
    }
    read += line->size();
    fuzz::require(read + reader.buffered() == offered, "no byte is lost or handed out twice");
    auto pcm = parse_pcm_reply(text::trim(*line));
    // Heads asking for more samples than an input can hold are left alone.
    if (!pcm || pcm->samples > 4096) continue;
    const std::size_t bytes = 2 * pcm->samples;
    auto samples = reader.read_exact(bytes);
    if (bytes > stream.size() - read) {
      fuzz::require(!samples.ok(), "samples the stream lacks are an early end");
      return;
    }
    fuzz::require(samples.ok() && *samples == stream.substr(read, bytes), "the samples follow their head");
    read += bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream = fuzz::as_text(data + 1, size - 1);
  // Mostly the real limit; sometimes a tiny buffer or limit that splits lines.
  const std::size_t buffer = data[0] & 0x80 ? 1 + (data[0] & 0x0F) : kReaderBuffer;
  const std::size_t limit = data[0] & 0x40 ? 1 + (data[0] & 0x0F) : kLineLimit;

  check_number(stream);
  check_request(stream);
  check_replies(stream);
  check_reader(stream, buffer, limit);
  // And each line of the stream on its own, as a session sees them.
  for (std::string_view rest = stream; !rest.empty();) {
    const std::size_t n = bounded_line_length(rest);
    const std::string_view line = rest.substr(0, n);
    check_request(line);
    check_replies(line);
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      check_number(line.substr(at, space - at));
      at = space + 1;
    }
    rest.remove_prefix(n);
  }
  return 0;
}
