/*
 * Parses JSON text into Value trees and also offers the same grammar as a pull reader that callers
 * drive themselves. Reader keeps one cursor with the current line and its start, and parse(), the
 * typed readers and the container steps all move it. A container is read by a begin call, then by
 * element() or member() until `more` is false, with one value consumed after each true. Functions
 * return false to stop, and syntax errors are stored with their position in `error_`.
 */
#include "common/json/value.h"
#include "common/text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

namespace tavro::json {

// Large magnitudes are rounded to the nearest double the type can hold. On overflow the digits did
// not fit `magnitude`, so the double computed while parsing is returned, its sign included.
double Value::as_double() const {
  if (is_integer()) {
    const auto& i = as_integer();
    if (i.overflow) return i.overflow_value;
    double d = static_cast<double>(i.magnitude);
    return i.negative ? -d : d;
  }
  return as_float().value;
}

// The scan goes on after a match, so the last of several equal keys wins: {"b":1,"b":2} gives 2.
// The result is null when the key is absent and otherwise points into this object's members, so it
// lasts no longer than they do.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& m : as_object())
    if (m.key == key) found = &m.value;
  return found;
}

// Gives the "found" half of messages such as: invalid type: string "80", expected u16. Long
// numbers and strings are cut to kQuotedLimit.
std::string Value::describe() const {
  switch (type()) {
    case Type::null: return "null";
    case Type::boolean: return std::string("boolean `") + (as_bool() ? "true" : "false") + "`";
    case Type::integer: {
      const auto& i = as_integer();
      if (i.overflow) return "integer out of range";
      return "integer `" + std::string(i.negative ? "-" : "") + std::to_string(i.magnitude) + "`";
    }
    // Quotes the number as it was spelled, so 1e2 is not reported as 100.
    case Type::number: return "floating point `" + text::cut_for_message(as_float().text, kQuotedLimit) + "`";
    // The text is cut before it is quoted, so only the short piece is escaped. The `replace`
    // handler puts a replacement character for invalid UTF-8, where the default handler would
    // throw.
    case Type::string:
      return "string " + nlohmann::json(text::cut_for_message(as_string(), kQuotedLimit))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Type::array: return "a sequence";
    case Type::object: return "a map";
  }
  return "a value";
}

namespace {

// Decimal exponent of the first significant digit of a JSON number token
// ("1.5" 0, "0.001" -3, "12e5" 6); only its sign is used.
long order_of(std::string_view tok) {
  if (tok.front() == '-') tok.remove_prefix(1);
  long exponent = 0;
  std::size_t e = tok.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view x = tok.substr(e + 1);
    bool negative = x.front() == '-';
    if (x.front() == '-' || x.front() == '+') x.remove_prefix(1);
    // The cap keeps the exponent from overflowing however many digits it has.
    for (char c : x) exponent = std::min<long>(exponent * 10 + (c - '0'), 1000000);
    if (negative) exponent = -exponent;
    tok = tok.substr(0, e);
  }
  // Without a point this is the length of the digits. "12e5" has exponent 5 and two digits, so the
  // result is 5 + 2 - 1 = 6.
  std::size_t point = std::min(tok.find('.'), tok.size());
  if (tok.substr(0, point) != "0") return exponent + static_cast<long>(point) - 1;
  // For "0.001" the point is at 1 and the first other digit at 4, which gives -3. A nonzero digit
  // exists because the caller comes here only when the number was out of range, which zero is not.
  std::size_t first = tok.find_first_not_of('0', point + 1);
  return exponent - static_cast<long>(first - point);
}

// The value of a valid JSON number token, read without the C library's
// locale: under a decimal-comma locale (GTK sets the locale from the
// environment; a game may set its own) strtod would stop at the ".". Too
// large gives nothing; too small gives zero, as strtod does.
std::optional<double> token_value(std::string_view tok) {
  double v = 0;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec == std::errc()) return v;
  // from_chars reports the same error for too large and too small, so the order of magnitude
  // decides: 1e999 gives nothing, 1e-999 gives zero.
  if (order_of(tok) >= 0) return std::nullopt;
  return tok.front() == '-' ? -0.0 : 0.0;
}

}  // namespace

// Judges by the first character alone and consumes only whitespace, so `txx` is announced as
// boolean and fails later in literal(). `none` covers both the end of the text and a character
// that starts no value.
Reader::Next Reader::next() {
  skip_ws();
  if (at_end()) return Next::none;
  switch (peek()) {
    case 'n': return Next::null;
    case 't':
    case 'f': return Next::boolean;
    case '"': return Next::string;
    case '[': return Next::array;
    case '{': return Next::object;
    default: return peek() == '-' || (peek() >= '0' && peek() <= '9') ? Next::number : Next::none;
  }
}

// The column counts the bytes already consumed on the line, so right after a token it is the
// column of the token's last byte.
Pos Reader::pos() const { return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

// Builds the error without storing it; fail() is the variant that stores. With `ahead` 0 the
// column is that of the last byte consumed, with 1 that of the byte at the cursor.
Error Reader::err(const std::string& what, int ahead) const {
  Pos p = pos();
  p.column += static_cast<std::uint32_t>(ahead);
  return Error(what + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column));
}

// `ahead` moves the reported column onto the offending character.
bool Reader::fail(const std::string& what, int ahead) {
  error_ = err(what, ahead);
  return false;
}

// Use this wherever the current byte may be a line feed; a bare ++i_ there would spoil the line
// and column of later errors. The cursor must not be at the end.
void Reader::advance() {
  if (s_[i_] == '\n') {
    ++line_;
    line_start_ = i_ + 1;
  }
  ++i_;
}

void Reader::skip_ws() {
  while (!at_end()) {
    char c = peek();
    if (c == ' ' || c == '\t' || c == '\r')
      ++i_;
    else if (c == '\n')
      advance();
    else
      break;
  }
}

// Does not look past the word: of `nullx` it takes `null` and leaves the x for the next step to
// refuse.
bool Reader::literal(std::string_view word) {
  for (char w : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != w) return fail("expected ident", 1);
    advance();
  }
  return true;
}

// As in the other typed readers, a value of another kind returns false with `error_` untouched and
// the cursor at that value, so the caller can still try something else or describe it.
bool Reader::null() {
  if (next() != Next::null) return false;
  return literal("null");
}

bool Reader::boolean(bool& out) {
  if (next() != Next::boolean) return false;
  // The first letter settles the word to expect. `out` is therefore already written if the rest of
  // the word turns out wrong.
  out = peek() == 't';
  return literal(out ? "true" : "false");
}

// The characters are appended to `out`, not assigned, so pass an empty string to get just this
// one.
bool Reader::string(std::string& out) {
  if (next() != Next::string) return false;
  return string_body(out);
}

// The view points either into the text or into `scratch`, so it is good only while both stay
// unchanged.
bool Reader::string(std::string_view& out, std::string& scratch) {
  if (next() != Next::string) return false;
  return string_view_body(out, scratch);
}

// Plain ASCII without escapes (most keys and digests) is handed out as it
// stands in the text; anything else is decoded into `scratch`.
bool Reader::string_view_body(std::string_view& out, std::string& scratch) {
  // For `"id"` at index 0 the run ends at the quote at 3: the view is the two bytes from 1 and the
  // cursor moves to 4.
  const std::size_t end = plain_run_end(s_, i_ + 1);
  if (end < s_.size() && s_[end] == '"') {
    out = s_.substr(i_ + 1, end - i_ - 1);
    i_ = end + 1;  // no line feed inside
    return true;
  }
  // The cursor is still at the opening quote, so the string is decoded again from its start.
  // Clearing is needed because string_body() appends.
  scratch.clear();
  if (!string_body(scratch)) return false;
  out = scratch;
  return true;
}

bool Reader::integer(Integer& out) {
  if (next() != Next::number) return false;
  // Noted before number_token() moves past the sign.
  bool negative = peek() == '-';
  std::string_view tok;
  bool is_float = false;
  // A floating number returns false without an error, and by then the cursor is already past it.
  if (!number_token(tok, is_float) || is_float) return false;
  return integer_token(tok, negative, out);
}

// Recurses through array() and object(), with the nesting bounded by open(). Each way to return
// false goes through fail(), which parse() relies on.
bool Reader::value(Value& out) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  switch (peek()) {
    case 'n':
      if (!literal("null")) return false;
      out = Value(nullptr);
      break;
    case 't':
      if (!literal("true")) return false;
      out = Value(true);
      break;
    case 'f':
      if (!literal("false")) return false;
      out = Value(false);
      break;
    case '"': {
      std::string str;
      if (!string_body(str)) return false;
      out = Value(std::move(str));
      break;
    }
    case '[':
      if (!array(out)) return false;
      break;
    case '{':
      if (!object(out)) return false;
      break;
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        if (!number(out)) return false;
      } else {
        return fail("expected value", 1);
      }
  }
  // Set last because the assignments above replace the whole Value. It lets a later type error
  // point at the end of the value.
  out.end = pos();
  return true;
}

// Past an opening bracket, within the nesting cap.
bool Reader::open() {
  // Checked before anything changes, so a refused bracket leaves depth and cursor as they were.
  // With a cap of 2 the third open bracket fails.
  if (depth_ + 1 > max_depth_) return fail("recursion limit exceeded", 1);
  ++depth_;
  advance();
  return true;
}

// Undoes open(): brackets next to each other do not add up, only nested ones. Returning true with
// `more` false means a proper end, not a failure.
bool Reader::close(bool& more) {
  advance();
  --depth_;
  more = false;
  return true;
}

bool Reader::begin_array(Scope& scope) {
  if (next() != Next::array) return false;
  // Tells item() not to ask for a comma yet. Each container needs its own Scope, as the flag is
  // its only memory.
  scope.first = true;
  return open();
}

// Before an item of an array or an object: the first item, or a comma and
// the next one, or the closing bracket.
bool Reader::item(Scope& scope, char closing, const char* eof_text, const char* expected, bool& more) {
  skip_ws();
  if (scope.first) {
    scope.first = false;
    // At the end of the text the code falls through with `more` set, and the attempt to read the
    // item reports the end.
    if (!at_end() && peek() == closing) return close(more);
  } else {
    if (at_end()) return fail(eof_text);
    if (peek() == closing) return close(more);
    if (peek() != ',') return fail(expected, 1);
    advance();
    skip_ws();
    // In `[1,]` the column is 4, that of the bracket and not of the comma.
    if (!at_end() && peek() == closing) return fail("trailing comma", 1);
  }
  more = true;
  return true;
}

bool Reader::element(Scope& scope, bool& more) {
  return item(scope, ']', "EOF while parsing a list", "expected `,` or `]`", more);
}

bool Reader::begin_object(Scope& scope) {
  if (next() != Next::object) return false;
  scope.first = true;
  return open();
}

bool Reader::member(Scope& scope, std::string& key, bool& more) {
  std::string_view view;
  if (!member(scope, view, key, more)) return false;
  // When the key needed decoding, `key` itself served as scratch and already holds it, so only a
  // view into the text is copied. At the end of the object `view` was not set and is left alone.
  if (more && view.data() != key.data()) key.assign(view);
  return true;
}

bool Reader::member(Scope& scope, std::string_view& key, std::string& scratch, bool& more) {
  if (!item(scope, '}', "EOF while parsing an object", "expected `,` or `}`", more)) return false;
  if (!more) return true;
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object");
  if (peek() != '"') return fail("key must be a string", 1);
  if (!string_view_body(key, scratch)) return false;
  // Taken before the colon is consumed, so that an error about the key can point at its closing
  // quote.
  key_end_ = pos();
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object");
  if (peek() != ':') return fail("expected `:`", 1);
  advance();
  more = true;
  return true;
}

// Moves ahead by at most `n` bytes without checking their syntax, stopping at the end of the text,
// and keeps line and column right for what follows.
void Reader::skip(std::size_t n) {
  const std::size_t end = std::min(s_.size(), i_ + n);
  // Line feeds found with memchr: the bytes skipped may be megabytes.
  for (const char* at = s_.data() + i_;
       (at = static_cast<const char*>(std::memchr(at, '\n', s_.data() + end - at))) != nullptr; ++at) {
    ++line_;
    line_start_ = static_cast<std::size_t>(at - s_.data()) + 1;
  }
  i_ = end;
}

// True when only whitespace is left. It sets no error, so a caller that wants a message must make
// one.
bool Reader::finish() {
  skip_ws();
  return at_end();
}

bool Reader::array(Value& out) {
  Scope scope;
  if (!begin_array(scope)) return false;
  Array items;
  // element() sets `more` whenever it returns true, so it is not read before it has a value.
  for (bool more;;) {
    if (!element(scope, more)) return false;
    if (!more) break;
    Value v;
    if (!value(v)) return false;
    items.push_back(std::move(v));
  }
  out = Value(std::move(items));
  return true;
}

// Repeated keys are all kept, in the order of the text; find() depends on that order to give the
// last one.
bool Reader::object(Value& out) {
  Scope scope;
  if (!begin_object(scope)) return false;
  Object members;
  for (bool more;;) {
    Member m;
    if (!member(scope, m.key, more)) return false;
    if (!more) break;
    // Copied before the value is read, because an object inside the value overwrites `key_end_`.
    m.key_end = key_end_;
    if (!value(m.value)) return false;
    members.push_back(std::move(m));
  }
  out = Value(std::move(members));
  return true;
}

// Reads one number token; `tok` is its text.
bool Reader::number_token(std::string_view& tok, bool& is_float) {
  std::size_t start = i_;
  if (peek() == '-') advance();
  if (at_end()) return fail("EOF while parsing a value");
  // A leading zero must stand alone before any point or exponent: 0.5 passes and 01 fails at the
  // 1.
  if (peek() == '0') {
    advance();
    if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number", 1);
  } else if (peek() >= '1' && peek() <= '9') {
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
  } else {
    return fail("invalid number", 1);
  }
  is_float = false;
  if (!at_end() && peek() == '.') {
    is_float = true;
    advance();
    if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number", 1);
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    advance();
    if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number", 1);
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
  }
  // A view into the text, ending at the first character that cannot belong to the number; `12x`
  // gives 12 and leaves the x to the caller.
  tok = s_.substr(start, i_ - start);
  return true;
}

bool Reader::integer_token(std::string_view tok, bool negative, Integer& n) {
  n = Integer{};
  n.negative = negative;
  // The sign is handled apart, since from_chars takes no minus for an unsigned magnitude.
  std::string_view digits = negative ? tok.substr(1) : tok;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
  (void)p;
  // Too many digits is not an error yet: 99999999999999999999999 is kept as a double and can still
  // serve a reader of doubles. It fails only when even a double cannot hold it.
  if (ec == std::errc::result_out_of_range) {
    n.overflow = true;
    auto value = token_value(tok);
    if (!value) return fail("number out of range");
    n.overflow_value = *value;
  }
  if (!n.overflow && n.magnitude == 0) n.negative = false;  // -0 is 0
  return true;
}

bool Reader::number(Value& out) {
  bool negative = peek() == '-';
  std::string_view tok;
  bool is_float = false;
  if (!number_token(tok, is_float)) return false;
  if (!is_float) {
    Integer n;
    if (!integer_token(tok, negative, n)) return false;
    out = Value(n);
    return true;
  }
  Float f;
  // The spelling is kept beside the value for describe().
  f.text = std::string(tok);
  auto value = token_value(tok);
  if (!value) return fail("number out of range");
  f.value = *value;
  out = Value(std::move(f));
  return true;
}

// For 00e9 the sum goes 0, 0, 14, 14 * 16 + 9 = 233. A bad digit is reported at its own column
// because the cursor has not passed it.
bool Reader::hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return fail("EOF while parsing a string");
    char c = peek();
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return fail("invalid escape", 1);
    out = out * 16 + d;
    advance();
  }
  return true;
}

// Appends one well-formed UTF-8 sequence (RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF) starting at i_.
bool Reader::utf8_char(std::string& out) {
  // Zero stands for a malformed sequence, including one cut short by the end of the text.
  std::size_t len = text::utf8_sequence_length(s_, i_);
  if (len == 0) return fail("invalid unicode code point", 1);
  out.append(s_.substr(i_, len));
  i_ += len;  // none of these bytes is a line feed
  return true;
}

// From the opening quote to past the closing one.
bool Reader::string_body(std::string& out) {
  advance();  // opening quote
  for (;;) {
    // Plain ASCII goes over in runs; none of it is a line feed.
    const std::size_t run = plain_run_end(s_, i_);
    out.append(s_.data() + i_, run - i_);
    i_ = run;
    if (at_end()) return fail("EOF while parsing a string");
    char c = peek();
    if (c == '"') {
      advance();
      return true;
    }
    // Without the cast a byte from 0x80 up would be negative where char is signed and be taken for
    // a control character.
    if (static_cast<unsigned char>(c) < 0x20)
      return fail("control character (\\u0000-\\u001F) found while parsing a string", 1);
    if (c != '\\') {
      if (!utf8_char(out)) return false;
      continue;
    }
    advance();
    if (at_end()) return fail("EOF while parsing a string");
    char e = peek();
    // Past the escape letter, so that hex4() starts at the first digit. advance() is needed since
    // a line feed may follow a backslash.
    advance();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
            return fail("unexpected end of hex escape");
          advance();
          advance();
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

Result<Value> parse(std::string_view text, int max_depth) {
  Reader r(text, max_depth);
  // value() would refuse a byte order mark too, with the same words but a column one higher, as it
  // passes `ahead` as 1.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return r.err("expected value");
  r.skip_ws();
  if (r.at_end()) return r.err("EOF while parsing a value");
  Value v;
  // `error_` may be dereferenced because value() sets it on every failure; the typed readers do
  // not promise that.
  if (!r.value(v)) return std::move(*r.error_);
  r.skip_ws();
  // value() stops after one value, so a second one or stray text has to be caught here.
  if (!r.at_end()) return r.err("trailing characters", 1);
  return v;
}

Result<Value> parse(std::string_view text) { return parse(text, kMaxDepth); }

}  // namespace tavro::json
