/*
 * Classifies, trims, checks, repairs and cuts UTF-8 text. utf8_sequence_length is the base for the
 * decoding: next_code_point, is_utf8 and utf8_lossy advance by the length it reports and take 0 as
 * ill-formed. The trims and utf8_prefix return views into the caller's bytes, so those bytes must
 * outlive the result. The case helpers at the end fold only A to Z and leave other bytes alone.
 */
#include "common/text/text.h"

namespace tavro::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // The first byte is read unchecked, so i must be below s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes; it rejects overlong forms.
  // C0 80 decodes to 0, below 0x80, and returns 0. Surrogates and values above U+10FFFF are
  // refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

// Code point ending just before `end` (well-formed text), and its start.
char32_t prev_code_point(std::string_view s, std::size_t end, std::size_t& start) {
  // Needs end > 0; walks back from the last byte to the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  start = i;
  std::size_t j = i;
  // The sequence must reach exactly to end. In "x\xA0" the walk back stops at "x", whose length 1
  // is not 2, so the answer is U+FFFD; that is not white space, and trim_end stops there.
  if (utf8_sequence_length(s, i) != end - i) return 0xFFFD;
  return next_code_point(s, j);
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t len = utf8_sequence_length(s, i);
  // Stepping over one bad byte guarantees progress, so loops over ill-formed text still end.
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  auto b0 = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The value alone decides the length: U+00E9 is below 0x800 and becomes C3 A9. Surrogates are not
// filtered out here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An ASCII byte is a code point of its own: it is judged without decoding
// (header values, trimmed for every reply, are ASCII at their ends).
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      if (!is_white_space(byte)) break;
      ++i;
      continue;
    }
    // Decoding moves a copy of the position, so i still points at the first character to keep when
    // the loop breaks.
    std::size_t j = i;
    if (!is_white_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto byte = static_cast<unsigned char>(s[end - 1]);
    if (byte < 0x80) {
      if (!is_white_space(byte)) break;
      --end;
      continue;
    }
    std::size_t start;
    if (!is_white_space(prev_code_point(s, end, start))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::optional<std::string> non_blank(std::string_view s) {
  auto t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return non_blank(std::string_view(*s));
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      // A bad byte shares its U+FFFD with the continuation bytes behind it: F0 80 80 gives one
      // here, while the URL module's decode_utf8 gives three.
      append_utf8(out, 0xFFFD);
      // One replacement per maximal ill-formed prefix: skip continuation bytes.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && utf8_sequence_length(s, i) == 0) ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  // Counts code points, not bytes; an ill-formed byte counts as one, and a short text is returned
  // whole.
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) next_code_point(s, i);
  return s.substr(0, i);
}

std::string cut_for_message(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[end] is a valid index because s is longer than max_bytes here. The ellipsis is added on top
  // of max_bytes.
  std::size_t end = max_bytes;
  // Back over continuation bytes to the start of the sequence that was cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

// Folds both sides, so prefix may be in either case; non-ASCII bytes must match exactly.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tavro::text
