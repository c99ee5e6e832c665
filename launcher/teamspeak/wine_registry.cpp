#include "launcher/teamspeak/wine_registry.h"

#include <cstdint>
#include <vector>

#include "common/text/text.h"
#include "common/text/unicode.h"

namespace tavro::teamspeak {

namespace {

// Registry value types that hold text.
constexpr int kRegSz = 1;
constexpr int kRegExpandSz = 2;
constexpr int kRegMultiSz = 7;

using Utf16 = std::u16string;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_code_point(Utf16& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Reads an escaped string as Wine writes them, from `s[i]` up to the first
// unescaped `end` character (consumed). Escapes: \a \b \e \f \n \r \t \v,
// \x and up to four hex digits (one UTF-16 unit), up to three octal digits,
// and a backslash before any other character for that character. Bytes
// outside escapes are UTF-8. None when `end` never comes.
std::optional<Utf16> read_escaped(std::string_view s, std::size_t& i, char end) {
  Utf16 out;
  while (i < s.size()) {
    char c = s[i];
    if (c == end) {
      ++i;
      return out;
    }
    if (c != '\\') {
      if (std::size_t n = text::utf8_sequence_length(s, i); n > 0) {
        append_code_point(out, text::next_code_point(s, i));
      } else {
        out += u'\uFFFD';
        ++i;
      }
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    c = s[i++];
    switch (c) {
      case 'a': out += u'\a'; break;
      case 'b': out += u'\b'; break;
      case 'e': out += char16_t{0x1B}; break;
      case 'f': out += u'\f'; break;
      case 'n': out += u'\n'; break;
      case 'r': out += u'\r'; break;
      case 't': out += u'\t'; break;
      case 'v': out += u'\v'; break;
      case 'x': {
        unsigned value = 0;
        int digits = 0;
        for (; digits < 4 && i < s.size() && hex_digit(s[i]) >= 0; ++digits) value = value * 16 + hex_digit(s[i++]);
        out += digits ? static_cast<char16_t>(value) : u'x';
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          unsigned value = c - '0';
          for (int digits = 1; digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++digits)
            value = value * 8 + (s[i++] - '0');
          out += static_cast<char16_t>(value);
        } else {
          out += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
    }
  }
  return std::nullopt;
}

std::string to_utf8(const Utf16& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

// The hex bytes after "hex:" or "hex(N):": pairs separated by commas, a
// backslash at the end of a line continuing them on the next.
std::string read_hex_bytes(std::string_view text, std::size_t& pos, std::string_view first_line) {
  std::string bytes;
  std::string_view line = first_line;
  for (;;) {
    bool more = false;
    for (std::size_t i = 0; i < line.size();) {
      char c = line[i];
      if (c == ',' || c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '\\') {
        more = true;
        break;
      } else if (i + 1 < line.size() && hex_digit(c) >= 0 && hex_digit(line[i + 1]) >= 0) {
        bytes += static_cast<char>(hex_digit(c) * 16 + hex_digit(line[i + 1]));
        i += 2;
      } else {
        return bytes;
      }
    }
    if (!more || pos >= text.size()) return bytes;
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    line = text.substr(pos, eol - pos);
    pos = eol + 1;
  }
}

// The text of REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ data.
std::string value_text(Utf16 units, int type) {
  while (!units.empty() && units.back() == 0) units.pop_back();
  if (type == kRegMultiSz)
    for (auto& u : units)
      if (u == 0) u = u'\n';
  return to_utf8(units);
}

// The registry type number of "str(N)" or "hex(N)" when N is a text type, else 0.
int text_type(std::string_view n) {
  return n == "1" ? kRegSz : n == "2" ? kRegExpandSz : n == "7" ? kRegMultiSz : 0;
}

// The data after "=" of a value line, when it is text.
std::optional<std::string> read_data(std::string_view text, std::size_t& pos, std::string_view data) {
  if (data.starts_with("\"")) {
    std::size_t i = 1;
    auto units = read_escaped(data, i, '"');
    if (!units) return std::nullopt;
    return value_text(std::move(*units), kRegSz);
  }
  if (data.starts_with("str(")) {
    std::size_t close = data.find("):\"");
    if (close == std::string_view::npos) return std::nullopt;
    int type = text_type(data.substr(4, close - 4));
    if (!type) return std::nullopt;
    std::size_t i = close + 3;
    auto units = read_escaped(data, i, '"');
    if (!units) return std::nullopt;
    return value_text(std::move(*units), type);
  }
  if (data.starts_with("hex(")) {
    std::size_t close = data.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    int type = text_type(data.substr(4, close - 4));
    if (!type) return std::nullopt;
    std::string bytes = read_hex_bytes(text, pos, data.substr(close + 2));
    Utf16 units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     static_cast<unsigned char>(bytes[i + 1]) << 8);
    return value_text(std::move(units), type);
  }
  return std::nullopt;  // "hex:", "dword:" and anything else hold no text
}

}  // namespace

std::optional<std::string> wine_registry_default(std::string_view file_text, std::string_view key) {
  const std::string wanted = text::unicode_lower(key);
  bool in_key = false;
  std::size_t pos = 0;
  while (pos < file_text.size()) {
    std::size_t eol = file_text.find('\n', pos);
    if (eol == std::string_view::npos) eol = file_text.size();
    std::string_view line = file_text.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("[")) {
      std::size_t i = 1;
      auto name = read_escaped(line, i, ']');
      bool was_in_key = in_key;
      in_key = name && text::unicode_lower(to_utf8(*name)) == wanted;
      // The key has no default value: a later key of the same name is a
      // broken file, not a second chance.
      if (was_in_key) return std::nullopt;
      continue;
    }
    if (in_key && line.starts_with("@=")) return read_data(file_text, pos, line.substr(2));
  }
  return std::nullopt;
}

}  // namespace tavro::teamspeak
