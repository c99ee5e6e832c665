// Small text helpers used everywhere: Unicode white space, blank-as-absent,
// UTF-8 checks and cuts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::text {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes Unicode white space at both ends (or one end) of UTF-8 text.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

bool is_blank(std::string_view s);

// A text the player typed: trimmed, and absent when blank.
std::optional<std::string> non_blank(const std::optional<std::string>& s);
std::optional<std::string> non_blank(std::string_view s);

// Whether `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// The first `max_chars` Unicode scalar values of well-formed UTF-8 text.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars);

// A text for a message: kept whole up to `max_bytes`, else cut there (never
// inside a UTF-8 sequence) and ended with "…".
std::string cut_for_message(std::string_view s, std::size_t max_bytes);

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is
// ill-formed there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Decodes the code point at `i` of well-formed UTF-8, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i);

void append_utf8(std::string& out, char32_t cp);

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
std::string ascii_lower(std::string_view s);

}  // namespace tavro::text
