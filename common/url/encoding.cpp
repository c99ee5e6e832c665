/*
 * Holds the character rules beneath address, host and form handling: which code points are escaped
 * in which part, how they are escaped, and the conversion between UTF-8 and code points.
 * percent_encode asks in_set before it writes. decode_utf8 replaces bad input and never fails, so
 * callers need no error path.
 */
#include "common/url/encoding.h"

#include "common/text/text.h"

namespace tavro::url::detail {

namespace {

bool one_of(char32_t c, std::u32string_view chars) { return chars.find(c) != std::u32string_view::npos; }

}  // namespace

bool in_set(char32_t c, EncodeSet set) {
  // Controls, DEL and everything non-ASCII are settled here for every set; the lists below name
  // only printable ASCII.
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return one_of(c, U" \"<>`");
    case EncodeSet::query:
      return one_of(c, U" \"#<>");
    case EncodeSet::special_query:
      return one_of(c, U" \"#<>'");
    case EncodeSet::path:
      // The sets nest: path includes query, userinfo includes path, and form includes userinfo, so
      // a character added to query spreads to all three.
      return in_set(c, EncodeSet::query) || one_of(c, U"?`{}");
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || one_of(c, U"/:;=@[\\]^|");
    case EncodeSet::form:
      return in_set(c, EncodeSet::userinfo) || one_of(c, U"$%&+,!'()~");
  }
  return true;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  // Escaping works on UTF-8 bytes, so U+00E9 becomes %C3%A9.
  text::append_utf8(bytes, c);
  if (!in_set(c, set)) {
    out += bytes;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // The range allowed for the next continuation byte. E0 and F0 raise the lower bound against
  // overlong forms; ED and F4 cut the upper one against surrogates and values above U+10FFFF. It
  // applies to the first continuation byte only and is then reset.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += static_cast<char32_t>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out += U'\uFFFD';
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The broken sequence ends before this byte, which starts afresh.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += U'\uFFFD';
      // Cancels the loop's increment so the same byte is read again as a start: E2 82 78 gives
      // U+FFFD, then "x". A lead byte came before, so i is at least 1.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out += cp;
      cp = 0;
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence, which counts as one broken part.
  if (needed != 0) out += U'\uFFFD';
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) text::append_utf8(out, c);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a hex digit; callers test with is_ascii_hex_digit first.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

}  // namespace tavro::url::detail
