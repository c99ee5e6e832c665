/*
 * Turns request lines into typed requests and back, builds and reads reply lines, and buffers a
 * byte source into lines and raw blocks. Requests and the PCM and STATUS replies are split into
 * words first and then checked by position, with numbers going through one shared decimal reader.
 * The parsing and formatting functions keep no state. The line reader holds a buffer and two
 * positions, and its line and block reads draw on that same buffer, so they can be mixed on one
 * stream.
 */
#include "radio_plugin/clip/protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/text/text.h"

namespace tavro::radio::protocol {

namespace {

constexpr bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words are views into `line`, so they are valid only as long as its bytes are. Runs of white
// space yield no empty words, and a blank line yields none at all.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Merges several lambdas into one callable, so that std::visit picks the lambda by the type held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view message(RequestError e) {
  switch (e) {
    case RequestError::empty_request: return "empty request";
    case RequestError::unknown_request: return "unknown request";
    case RequestError::too_many_arguments: return "too many arguments";
    case RequestError::expected_a_number: return "expected a number";
    case RequestError::bad_range: return "bad range";
  }
  return "unknown request";
}

Result<std::uint64_t> read_number(std::string_view word) {
  if (word.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = word;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` never wraps. At 1844674407370955161 a next digit of 5
    // still fits (the bound is that same number), while a 6 lowers the bound to
    // 1844674407370955160 and is too large.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      too_large = true;  // keep looking: a later non-digit is the reason given
    else
      value = value * 10 + digit;
  }
  if (too_large) return Error("number too large to fit in target type");
  return value;
}

std::optional<std::uint64_t> parse_number(std::string_view word) {
  auto n = read_number(word);
  if (!n) return std::nullopt;
  return *n;
}

Result<ControlRequest, RequestError> parse_control_request(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  if (words.empty()) return RequestError::empty_request;
  const std::string_view verb = words[0];
  ControlRequest request;
  std::size_t used = 1;
  if (verb == "HELLO") {
    request = Hello{};
  } else if (verb == "DISARM") {
    request = Disarm{};
  } else if (verb == "STATUS") {
    request = StatusRequest{};
  } else if (verb == "ARM") {
    auto n = words.size() > 1 ? parse_number(words[1]) : std::nullopt;
    if (!n) return RequestError::expected_a_number;
    // Out-of-range seconds are not an error: "ARM 0" becomes 1 and "ARM 99" becomes 30.
    request = Arm{std::clamp<std::uint64_t>(*n, 1, kMaxArmSeconds)};
    used = 2;
  } else if (verb == "CUT") {
    auto from = words.size() > 1 ? parse_number(words[1]) : std::nullopt;
    auto to = words.size() > 2 ? parse_number(words[2]) : std::nullopt;
    if (!from || !to) return RequestError::expected_a_number;
    // The order test comes first because the unsigned subtraction would wrap if `to` were smaller.
    // "CUT 100 15100" is accepted, "CUT 100 15101" is not.
    if (*to < *from || *to - *from > kMaxCutSpanMs) return RequestError::bad_range;
    request = Cut{*from, *to};
    used = 3;
  } else {
    return RequestError::unknown_request;
  }
  // Checked last, so a bad argument is reported before a surplus one: "ARM x 5" expects a number,
  // "ARM 5 5" has too many arguments.
  if (words.size() > used) return RequestError::too_many_arguments;
  return request;
}

std::string request_line(const ControlRequest& request) {
  // Each alternative needs its own lambda; a request type added to the variant won't compile here
  // until it has one.
  return std::visit(Overloaded{
                        [](const Hello&) { return std::string("HELLO"); },
                        [](const Arm& a) { return "ARM " + std::to_string(a.seconds); },
                        [](const Disarm&) { return std::string("DISARM"); },
                        [](const Cut& c) { return "CUT " + std::to_string(c.from_ms) + " " + std::to_string(c.to_ms); },
                        [](const StatusRequest&) { return std::string("STATUS"); },
                    },
                    request);
}

std::string hello_reply() {
  return std::string(kProduct) + " " + std::string(kProtocolVersion) + " " + std::string(kPluginVersion) + "\n";
}

std::string ok_reply() { return "OK\n"; }

std::string status_reply(bool armed, std::uint64_t buffered_ms) {
  return std::string("STATUS ") + (armed ? "1 " : "0 ") + std::to_string(buffered_ms) + "\n";
}

std::string pcm_reply(std::uint64_t samples, std::uint64_t chunks) {
  return "PCM " + std::to_string(samples) + " " + std::to_string(chunks) + "\n";
}

std::string error_reply(RequestError e) { return "ERR " + std::string(message(e)) + "\n"; }

bool is_hello_reply(std::string_view reply) { return reply.size() >= kHelloPrefix.size() && reply.starts_with(kHelloPrefix); }

std::string answered(std::string_view reply) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "the TeamSpeak plugin answered \"";
  // Unsigned, so that bytes from 0x80 up don't compare as negative and get escaped; they pass
  // through unchanged.
  for (unsigned char c : reply) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<PcmHead> parse_pcm_reply(std::string_view reply) {
  const std::vector<std::string_view> words = split_words(reply);
  if (words.size() < 3 || words[0] != "PCM") return Error(answered(reply));
  TAVRO_TRY(std::uint64_t samples, read_number(words[1]));
  TAVRO_TRY(std::uint64_t chunks, read_number(words[2]));
  return PcmHead{samples, chunks};
}

Result<StatusReply> parse_status_reply(std::string_view reply) {
  const std::vector<std::string_view> words = split_words(reply);
  if (words.size() != 3 || words[0] != "STATUS" || (words[1] != "0" && words[1] != "1"))
    return Error(answered(reply));
  TAVRO_TRY(std::uint64_t ms, read_number(words[2]));
  return StatusReply{words[1] == "1", ms};
}

std::size_t bounded_line_length(std::string_view input, std::size_t limit) {
  const std::string_view window = input.substr(0, limit);
  const std::size_t nl = window.find('\n');
  return nl == std::string_view::npos ? window.size() : nl + 1;
}

// At least one byte of buffer, since a zero-sized read would return 0 and look like the end of
// input.
LineReader::LineReader(Source source, std::size_t buffer_size)
    : source_(std::move(source)), buf_(std::max<std::size_t>(buffer_size, 1), '\0') {}

Result<bool> LineReader::fill() {
  // Drops whatever is buffered, so call it only when `pos_` equals `end_`. Resetting first also
  // leaves the buffer empty if the source fails.
  pos_ = end_ = 0;
  TAVRO_TRY(std::size_t n, source_(buf_.data(), buf_.size()));
  end_ = std::min(n, buf_.size());
  return end_ > 0;
}

Result<std::string> LineReader::read_bounded_line(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (pos_ == end_) {
      TAVRO_TRY(bool more, fill());
      if (!more) break;
    }
    const std::string_view available(buf_.data() + pos_, end_ - pos_);
    // The limit covers the whole line across refills: with 200 of 256 bytes collected, at most 56
    // more are taken. The rest of an overlong line stays buffered and starts the next read.
    const std::size_t take = bounded_line_length(available, limit - line.size());
    line.append(available.substr(0, take));
    pos_ += take;
    // `line` can't be empty here, as at least one byte was available and the limit was not yet
    // reached.
    if (line.back() == '\n') break;
  }
  // Checked on the joined line, because a multi-byte character may be split between two refills.
  // The bytes are already consumed when this fails.
  if (!text::is_utf8(line)) return Error("stream did not contain valid UTF-8");
  return line;
}

// Starts with bytes an earlier line read left in the buffer, so data following a reply line must
// be read through the same reader.
Result<std::string> LineReader::read_exact(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (pos_ == end_) {
      TAVRO_TRY(bool more, fill());
      if (!more) return Error("the stream ended early");
    }
    const std::size_t take = std::min(n - out.size(), end_ - pos_);
    out.append(buf_.data() + pos_, take);
    pos_ += take;
  }
  return out;
}

}  // namespace tavro::radio::protocol
