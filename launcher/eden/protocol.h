// The Eden bridge's wire format, as plain functions of text: one compact JSON
// value per line, objects with their members in ascending order of their
// names, the token line first. Nothing here touches a socket, so the readers
// can be driven by any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "launcher/eden/eden_bridge.h"

namespace tavro::eden {

// Arrays and objects nest at most this deep on the bridge.
inline constexpr int kMaxJsonDepth = 127;

// The one JSON value of a text (white space around it allowed), with object
// members in ascending order and a repeated member's last value; nothing
// when the text is not exactly one such value.
std::optional<Json> read_json_text(std::string_view text);

// A copy whose objects, at every depth, hold their members in ascending
// byte order of their names.
Json sorted_json(const Json& value);

// Compact text of the sorted value; text that is not UTF-8 becomes U+FFFD.
std::string compact_json(const Json& value);
// Two-space indented text of the sorted value, no final line feed.
std::string pretty_json(const Json& value);

// {"data": value, "ok": true} and {"error": message, "ok": false}.
Json eden_ok_reply(Json data);
Json eden_error_reply(std::string_view message);

// Whether the first line of a connection carries this token: an object whose
// member "token" is a text equal to it, byte for byte. The comparison takes
// the same time wherever the texts differ.
bool is_token_line(std::string_view line, std::string_view token);

// A line after the token line, as the connection handles it.
struct HelloLine {
  Json game;
};
struct AnswerLine {
  std::string id;
  Json response;  // null when the line had none
};
struct PushLine {
  Json message;  // the whole object
};
struct SkippedLine {};
using BridgeLine = std::variant<SkippedLine, HelloLine, AnswerLine, PushLine>;

// Not JSON, not an object or of no known kind: skipped. "hello" wins over
// "push" (a text), which wins over "id" (a text).
BridgeLine parse_bridge_line(std::string_view line);

// The request line {"args","cmd","id"} with its line feed.
std::string request_line(std::string_view id, std::string_view cmd, const Json& args);

// The value of TAVRO_EDEN: the port in decimal, ":" and the token.
std::string bridge_address(std::uint16_t port, std::string_view token);

// A fresh connection token: 24 bytes of the operating system's random
// source as 48 lowercase hexadecimal characters.
std::string make_token();

}  // namespace tavro::eden
