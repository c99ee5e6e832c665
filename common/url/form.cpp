// Percent-decoding and the application/x-www-form-urlencoded form.
#include <algorithm>

#include "common/url/encoding.h"
#include "common/url/url.h"

namespace tavro::url {

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input; otherwise the "%" is copied as it stands, so "%4"
    // stays "%4". Output is not scanned again: "%2541" gives "%41".
    if (input[i] == '%' && i + 2 < input.size() && detail::is_ascii_hex_digit(input[i + 1]) &&
        detail::is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

namespace {

std::string decode_form_text(std::string_view raw) {
  std::string text(raw);
  // Plus signs must become blanks before the escapes are decoded, or a real plus sent as %2B would
  // turn into a blank too.
  std::replace(text.begin(), text.end(), '+', ' ');
  // The round trip through code points replaces ill-formed UTF-8 with U+FFFD.
  return detail::encode_utf8(detail::decode_utf8(percent_decode(text)));
}

void append_form_text(std::string& out, std::string_view text) {
  for (char32_t c : detail::decode_utf8(text)) {
    // Handled before percent_encode, which would write a blank as %20.
    if (c == ' ')
      out += '+';
    else
      detail::percent_encode(out, c, detail::EncodeSet::form);
  }
}

}  // namespace

FormPairs parse_form(std::string_view input) {
  FormPairs pairs;
  for (;;) {
    auto amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    // Empty pieces give no pair, so "a=1&&a=2&" yields two.
    if (!piece.empty()) {
      // Only the first "=" separates: "a=b=c" is "a" with "b=c". Without one, the whole piece is
      // the name and the value is empty.
      auto eq = piece.find('=');
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode_form_text(piece.substr(0, eq)), decode_form_text(value));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string serialize_form(const FormPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append_form_text(out, pairs[i].first);
    out += '=';
    append_form_text(out, pairs[i].second);
  }
  return out;
}

}  // namespace tavro::url
