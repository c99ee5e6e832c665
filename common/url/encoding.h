// Percent-encoding and UTF-8 decoding as the URL rules define them; shared
// by the address parser, the host parser and the form reader.
#pragma once

#include <string>
#include <string_view>

namespace tavro::url::detail {

// The sets of code points that are percent-encoded in each part of an
// address; every set holds the C0 controls and everything above "~".
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, form };

bool in_set(char32_t c, EncodeSet set);

// Appends c as UTF-8, each byte as "%XX" when c is in the set.
void percent_encode(std::string& out, char32_t c, EncodeSet set);

// Decodes UTF-8 the way browsers do: each maximal ill-formed part becomes
// one U+FFFD, and a byte-order mark is kept.
std::u32string decode_utf8(std::string_view bytes);

std::string encode_utf8(std::u32string_view text);

bool is_ascii_alpha(char32_t c);
bool is_ascii_digit(char32_t c);
bool is_ascii_hex_digit(char32_t c);
int hex_value(char32_t c);

}  // namespace tavro::url::detail
