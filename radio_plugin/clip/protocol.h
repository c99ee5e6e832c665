// The radio control protocol, as both ends speak it: newline-terminated
// ASCII request lines from a client, exactly one reply per line from the
// plugin, in order; only the reply to CUT carries bytes after its line.
//
// Everything here works on plain text and byte sources, without sockets or
// pipes: the plugin's sessions and the launcher's relay build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace tavro::radio::protocol {

// The keyed loopback TCP port. (The local endpoint's name is the plugin's
// own: kLocalEndpoint in radio_plugin/src/platform.h.)
inline constexpr std::uint16_t kTcpPort = 47391;

// A request or reply line is at most this many bytes, its "\n" included.
inline constexpr std::size_t kLineLimit = 256;
// The buffer of a session's (and the relay's) reader.
inline constexpr std::size_t kReaderBuffer = 8192;
// The longest range one CUT may ask for.
inline constexpr std::uint64_t kMaxCutSpanMs = 15000;
// ARM's seconds are brought into 1..30.
inline constexpr std::uint64_t kMaxArmSeconds = 30;

inline constexpr std::string_view kProduct = "TAVRO-RADIO";
inline constexpr std::string_view kProtocolVersion = "1";
inline constexpr std::string_view kPluginVersion = "0.2.0";
// What a client looks for at the start of the HELLO reply (14 bytes).
inline constexpr std::string_view kHelloPrefix = "TAVRO-RADIO 1 ";

// ---- requests

struct Hello {};
struct Arm {
  std::uint64_t seconds = 1;  // 1..30
};
struct Disarm {};
struct Cut {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;  // from_ms <= to_ms <= from_ms + 15000
};
struct StatusRequest {};

using ControlRequest = std::variant<Hello, Arm, Disarm, Cut, StatusRequest>;

// The five ways a request line can be wrong.
enum class RequestError { empty_request, unknown_request, too_many_arguments, expected_a_number, bad_range };

// The message a client gets after "ERR ": "empty request", "unknown request",
// "too many arguments", "expected a number" or "bad range".
std::string_view message(RequestError e);

// The number rule of ARM and CUT: an unsigned 64-bit decimal, optionally
// after one "+"; digits only, leading zeros allowed; nothing else.
std::optional<std::uint64_t> parse_number(std::string_view word);

// The same rule with the reason a word is not a number: "cannot parse integer
// from empty string", "invalid digit found in string" or "number too large to
// fit in target type".
Result<std::uint64_t> read_number(std::string_view word);

// Parses one request line (already trimmed; any surrounding ASCII white space
// is ignored anyway). Words are split at ASCII white space (space, tab, line
// feed, form feed, carriage return) and compared exactly.
Result<ControlRequest, RequestError> parse_control_request(std::string_view line);

// The request's text form without its line feed: "HELLO", "ARM 6",
// "DISARM", "CUT 100 200", "STATUS".
std::string request_line(const ControlRequest& request);

// ---- replies, as the plugin writes them

std::string hello_reply();                                         // "TAVRO-RADIO 1 0.2.0\n"
std::string ok_reply();                                            // "OK\n"
std::string status_reply(bool armed, std::uint64_t buffered_ms);   // "STATUS 1 4980\n"
std::string pcm_reply(std::uint64_t samples, std::uint64_t chunks);  // "PCM 3 1\n", the samples follow
std::string error_reply(RequestError e);                           // "ERR bad range\n"

// ---- replies, as a client reads them (each reply line trimmed first)

// Whether the HELLO reply greets with protocol version 1: at least 14 bytes
// that begin with kHelloPrefix.
bool is_hello_reply(std::string_view reply);

// "the TeamSpeak plugin answered " and the reply in double quotes, with a
// backslash before a double quote or backslash and control characters
// escaped ("\n", "\r", "\t", else "\u{..}").
std::string answered(std::string_view reply);

// The head of a CUT reply: "PCM", the sample count and the chunk count
// (further words ignored). A reply that is not PCM, or has fewer than three
// words, fails with answered(reply); a count that is not a number fails with
// read_number's message.
struct PcmHead {
  std::uint64_t samples = 0;
  std::uint64_t chunks = 0;
  bool operator==(const PcmHead&) const = default;
};
Result<PcmHead> parse_pcm_reply(std::string_view reply);

// A STATUS reply: "STATUS", 0 or 1, the buffered milliseconds.
struct StatusReply {
  bool armed = false;
  std::uint64_t buffered_ms = 0;
  bool operator==(const StatusReply&) const = default;
};
Result<StatusReply> parse_status_reply(std::string_view reply);

// ---- reading lines

// How many bytes of `input` the next line takes: up to and including the
// first "\n", but never more than `limit`, or all of `input` when it has
// neither. A plain function over text for the readers below and for fuzzing.
std::size_t bounded_line_length(std::string_view input, std::size_t limit = kLineLimit);

// A buffered reader over a byte source. The source reads up to `size` bytes
// into `buf` and returns how many, 0 at the end of input; it repeats reads
// the system reports as interrupted.
class LineReader {
 public:
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

  explicit LineReader(Source source, std::size_t buffer_size = kReaderBuffer);

  // The next line: its bytes up to and including the first "\n", at most
  // `limit` bytes, fewer at the end of input; "" at the end of input. Bytes
  // that are not UTF-8 fail with "stream did not contain valid UTF-8"; a
  // source failure is returned as it is.
  Result<std::string> read_bounded_line(std::size_t limit = kLineLimit);

  // Exactly `n` bytes; an early end of input fails with
  // "the stream ended early".
  Result<std::string> read_exact(std::size_t n);

  // Bytes read from the source and not yet handed out.
  std::size_t buffered() const { return end_ - pos_; }

 private:
  Result<bool> fill();  // false at the end of input

  Source source_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tavro::radio::protocol
