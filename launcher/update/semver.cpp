/*
 * Turns version text into a SemVer, orders such values and writes them back as text. A Parser
 * walks the text once with a single cursor, and each step leaves it on the first character it
 * didn't take, so the next step or the final end check in run() goes on from there. The three
 * numbers are compared as integers, while identifiers stay text and are compared in a way that
 * sets no limit on their length. is_newer_version puts a lenient trimming step before the strict
 * parser and then relies on the same ordering.
 */
#include "launcher/update/semver.h"

#include <algorithm>

#include "common/text/text.h"

namespace tavro::update {

namespace {

// Plain range checks don't depend on the locale and accept negative char values, which
// std::isdigit doesn't.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Bytes outside printable ASCII are written in hex, so the first byte of a UTF-8 "é" gives "byte
// 0xc3" and the message stays plain ASCII.
std::string describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    static constexpr char hex[] = "0123456789abcdef";
    auto b = static_cast<unsigned char>(c);
    return std::string("byte 0x") + hex[b >> 4] + hex[b & 15];
  }
  return std::string("character '") + c + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<SemVer> run() {
    if (s_.empty()) return Error("empty text, expected a version such as 1.2.3");
    SemVer v;
    TAVRO_TRY(v.major, number("major version"));
    TAVRO_CHECK(expect('.', "major version"));
    TAVRO_TRY(v.minor, number("minor version"));
    TAVRO_CHECK(expect('.', "minor version"));
    TAVRO_TRY(v.patch, number("patch version"));
    if (at_end()) return v;
    if (peek() == '-') {
      ++i_;
      TAVRO_TRY(v.pre, identifiers("pre-release", true));
    }
    // A "+" ends the pre-release because it isn't an identifier character, but "-" is one, so in
    // "1.0.0+a-b" the whole "a-b" is build metadata.
    if (!at_end() && peek() == '+') {
      ++i_;
      TAVRO_TRY(v.build, identifiers("build metadata", false));
    }
    if (!at_end()) return Error("unexpected " + describe(peek()) + " after the version");
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Reads without a bounds check, so callers test at_end() first.
  char peek() const { return s_[i_]; }

  Error unexpected(const char* what) const {
    if (at_end()) return Error("unexpected end of text in the " + std::string(what));
    return Error("unexpected " + describe(peek()) + " in the " + what);
  }

  Status expect(char c, const char* after) {
    if (at_end() || peek() != c)
      return Error(std::string("expected \"") + c + "\" after the " + after + ", found " +
                   (at_end() ? std::string("the end of the text") : describe(peek())));
    ++i_;
    return {};
  }

  Result<std::uint64_t> number(const char* what) {
    std::size_t start = i_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (!at_end() && is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying. With 1844674407370955161 read so far, a digit 5 still fits, as
      // the limit is that same number; a digit 6 lowers the limit to ...160 and sets the flag. The
      // loop goes on to the last digit, so a leading zero is reported ahead of an overflow, and
      // the wrapped value is never returned.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++i_;
    }
    if (i_ == start) return unexpected(what);
    if (s_[start] == '0' && i_ - start > 1) return Error(std::string("leading zero in the ") + what);
    if (overflow) return Error(std::string("the ") + what + " doesn't fit 64 bits");
    return value;
  }

  Result<std::vector<std::string>> identifiers(const char* what, bool numbers_strict) {
    std::vector<std::string> out;
    for (;;) {
      std::size_t start = i_;
      while (!at_end() && is_ident_char(peek())) ++i_;
      std::string_view id = s_.substr(start, i_ - start);
      if (id.empty()) {
        // An identifier missing between separators, as in "a..b" or "-+b", is called empty;
        // another character in its place, as in "1.2.3-_", is named instead.
        if (at_end() || peek() == '.' || peek() == '+')
          return Error(std::string("empty identifier in the ") + what);
        return unexpected(what);
      }
      // "0" and "0a" pass, "01" doesn't. Build metadata skips this check, so "001" is kept as
      // written.
      if (numbers_strict && id.size() > 1 && id[0] == '0' && all_digits(id))
        return Error(std::string("leading zero in a number of the ") + what);
      out.emplace_back(id);
      if (at_end() || peek() != '.') return out;
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Digit-only text without leading zeros, compared as numbers of any size.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length text
  // order is numeric order.
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) return compare_numbers(a, b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Build numbers may carry leading zeros, which would upset the comparison by length. "0" and
    // "00" both strip to nothing and tie here.
    auto strip = [](std::string_view s) {
      std::size_t z = s.find_first_not_of('0');
      return z == std::string_view::npos ? std::string_view() : s.substr(z);
    };
    if (auto c = compare_numbers(strip(a), strip(b)); c != 0) return c;
    // Equal numbers with different text still get an order, so versions that differ in writing
    // don't compare equal.
    return a.size() <=> b.size();  // 1 before 01
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

template <class Compare>
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   Compare compare) {
  // The first differing pair decides; if one list is the start of the other, the shorter comes
  // first.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Decided before compare_lists, which would put the empty list first and so place 1.0.0 before
  // 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre, compare_pre); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build, compare_build);
}

Result<SemVer> parse_semver(std::string_view text) { return Parser(text).run(); }

std::string to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + join(v.pre);
  if (!v.build.empty()) out += "+" + join(v.build);
  return out;
}

namespace {
std::string_view served_form(std::string_view text) {
  // Trimming comes first so that the "v" in " v1.0.1" is at the front. White space after the "v"
  // stays and makes the parse fail.
  text = text::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}
}  // namespace

bool is_newer_version(std::string_view a, std::string_view b) {
  auto va = parse_semver(served_form(a));
  auto vb = parse_semver(served_form(b));
  // Both results are tested before they are dereferenced, so text that doesn't parse on either
  // side ends in false.
  return va && vb && *va > *vb;
}

}  // namespace tavro::update
