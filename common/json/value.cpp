#include "common/json/value.h"
#include "common/text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace tavro::json {

double Value::as_double() const {
  if (is_integer()) {
    const auto& i = as_integer();
    if (i.overflow) return i.overflow_value;
    double d = static_cast<double>(i.magnitude);
    return i.negative ? -d : d;
  }
  return as_float().value;
}

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& m : as_object())
    if (m.key == key) found = &m.value;
  return found;
}

std::string Value::describe() const {
  switch (type()) {
    case Type::null: return "null";
    case Type::boolean: return std::string("boolean `") + (as_bool() ? "true" : "false") + "`";
    case Type::integer: {
      const auto& i = as_integer();
      if (i.overflow) return "integer out of range";
      return "integer `" + std::string(i.negative ? "-" : "") + std::to_string(i.magnitude) + "`";
    }
    case Type::number: return "floating point `" + text::cut_for_message(as_float().text, kQuotedLimit) + "`";
    case Type::string:
      return "string " + nlohmann::json(text::cut_for_message(as_string(), kQuotedLimit))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Type::array: return "a sequence";
    case Type::object: return "a map";
  }
  return "a value";
}

namespace {

constexpr int kMaxDepth = 256;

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
    for (char c : x) exponent = std::min<long>(exponent * 10 + (c - '0'), 1000000);
    if (negative) exponent = -exponent;
    tok = tok.substr(0, e);
  }
  std::size_t point = std::min(tok.find('.'), tok.size());
  if (tok.substr(0, point) != "0") return exponent + static_cast<long>(point) - 1;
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
  if (order_of(tok) >= 0) return std::nullopt;
  return tok.front() == '-' ? -0.0 : 0.0;
}

class Parser {
 public:
  Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  Result<Value> run() {
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
        static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF)
      return err("expected value");
    skip_ws();
    if (at_end()) return err("EOF while parsing a value");
    Value v;
    if (!value(v, 0)) return std::move(*error_);
    skip_ws();
    if (!at_end()) return err("trailing characters", 1);
    return v;
  }

 private:
  std::string_view s_;
  int max_depth_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::optional<Error> error_;

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  Pos pos() const {
    return Pos{line_, static_cast<std::uint32_t>(i_ - line_start_)};
  }

  // `ahead` moves the reported column onto the offending character.
  Error err(const std::string& what, int ahead = 0) const {
    Pos p = pos();
    p.column += static_cast<std::uint32_t>(ahead);
    return Error(what + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column));
  }
  bool fail(const std::string& what, int ahead = 0) {
    error_ = err(what, ahead);
    return false;
  }

  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        advance();
      else
        break;
    }
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != w) return fail("expected ident", 1);
      advance();
    }
    return true;
  }

  bool value(Value& out, int depth) {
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
        if (!string(str)) return false;
        out = Value(std::move(str));
        break;
      }
      case '[':
        if (!array(out, depth)) return false;
        break;
      case '{':
        if (!object(out, depth)) return false;
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          if (!number(out)) return false;
        } else {
          return fail("expected value", 1);
        }
    }
    out.end = pos();
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth + 1 > max_depth_) return fail("recursion limit exceeded", 1);
    advance();  // [
    Array items;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      Value v;
      if (!value(v, depth + 1)) return false;
      items.push_back(std::move(v));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!at_end() && peek() == ']') return fail("trailing comma", 1);
        continue;
      }
      if (peek() == ']') {
        advance();
        break;
      }
      return fail("expected `,` or `]`", 1);
    }
    out = Value(std::move(items));
    return true;
  }

  bool object(Value& out, int depth) {
    if (depth + 1 > max_depth_) return fail("recursion limit exceeded", 1);
    advance();  // {
    Object members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      out = Value(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string", 1);
      Member m;
      if (!string(m.key)) return false;
      m.key_end = pos();
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`", 1);
      advance();
      skip_ws();
      if (!value(m.value, depth + 1)) return false;
      members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!at_end() && peek() == '}') return fail("trailing comma", 1);
        continue;
      }
      if (peek() == '}') {
        advance();
        break;
      }
      return fail("expected `,` or `}`", 1);
    }
    out = Value(std::move(members));
    return true;
  }

  bool number(Value& out) {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number", 1);
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return fail("invalid number", 1);
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number", 1);
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number", 1);
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view tok = s_.substr(start, i_ - start);
    if (!is_float) {
      Integer n;
      n.negative = negative;
      std::string_view digits = negative ? tok.substr(1) : tok;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
      if (ec == std::errc::result_out_of_range) {
        n.overflow = true;
        auto value = token_value(tok);
        if (!value) return fail("number out of range");
        n.overflow_value = *value;
      }
      (void)p;
      if (n.magnitude == 0) n.negative = false;  // -0 is 0
      out = Value(n);
      return true;
    }
    Float f;
    f.text = std::string(tok);
    auto value = token_value(tok);
    if (!value) return fail("number out of range");
    f.value = *value;
    out = Value(std::move(f));
    return true;
  }

  bool hex4(std::uint32_t& out) {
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
  bool utf8_char(std::string& out) {
    std::size_t len = text::utf8_sequence_length(s_, i_);
    if (len == 0) return fail("invalid unicode code point", 1);
    out.append(s_.substr(i_, len));
    i_ += len;  // none of these bytes is a line feed
    return true;
  }

  bool string(std::string& out) {
    advance();  // opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string", 1);
      if (c != '\\') {
        if (!utf8_char(out)) return false;
        continue;
      }
      advance();
      if (at_end()) return fail("EOF while parsing a string");
      char e = peek();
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
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text, kMaxDepth).run(); }

Result<Value> parse(std::string_view text, int max_depth) { return Parser(text, max_depth).run(); }

}  // namespace tavro::json
