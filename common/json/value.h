// A JSON document as read, before it is mapped onto records. Unlike a
// general-purpose JSON library this keeps what strict reading needs to see:
// repeated keys (objects are member lists, not maps), whether a number was
// written as an integer token, and where each value ended in the text, so a
// failure can name the line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/result.h"

namespace tavro::json {

// How many bytes of a key, a string or a number token a fault's message
// quotes: a document may hold megabytes in one of them.
inline constexpr std::size_t kQuotedLimit = 100;

// Position just after a token, 1-based line and column (column counts bytes).
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

class Value;
using Array = std::vector<Value>;

struct Member;
using Object = std::vector<Member>;

// A number written as a JSON integer token (no fraction, no exponent).
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // absolute value
  bool overflow = false;        // more digits than 64 bits hold
  double overflow_value = 0;    // the token's value as a double, when it overflows
};

// Any other number: the token's text and its value as a double.
struct Float {
  double value = 0;
  std::string text;
};

class Value {
 public:
  enum class Type { null, boolean, integer, number, string, array, object };

  // Defined below, once Member is complete: the variant's members must be
  // complete types where its constructors are made (clang insists).
  Value();
  explicit Value(std::nullptr_t);
  explicit Value(bool b);
  explicit Value(Integer i);
  explicit Value(Float f);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_integer() const { return type() == Type::integer; }
  bool is_number() const { return type() == Type::integer || type() == Type::number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  bool as_bool() const { return std::get<bool>(v_); }
  const Integer& as_integer() const { return std::get<Integer>(v_); }
  const Float& as_float() const { return std::get<Float>(v_); }
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The last member with this key, or null when there is none.
  const Value* find(std::string_view key) const;

  // Where the value ended in the text it was read from.
  Pos end;

  // Short description for error messages: `string "abc"`, `integer 12`, ...
  std::string describe() const;

 private:
  std::variant<std::nullptr_t, bool, Integer, Float, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Pos key_end;  // just after the key's closing quote
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Integer i) : v_(i) {}
inline Value::Value(Float f) : v_(std::move(f)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

inline constexpr int kMaxDepth = 256;

// A pull reader over one JSON text: the parser that `parse` runs, with its
// steps open so that records can be decoded straight from the text without
// building the document first. It accepts exactly the grammar `parse`
// accepts, tracks the same positions and enforces the same nesting cap. Each
// step returns false at a syntax error or when the text holds something other
// than what the caller asked for; the reader is then spent, and error() says
// why for syntax errors only (a caller wanting the full reason reads the text
// again with `parse`).
class Reader {
 public:
  // What the next value is, judged by its first byte.
  enum class Next { none, null, boolean, number, string, array, object };

  explicit Reader(std::string_view text, int max_depth = kMaxDepth) : s_(text), max_depth_(max_depth) {}

  // Skips white space; the kind of the value that starts there (none at the
  // end of the text or at a byte no value starts with).
  Next next();
  // The whole next value, as `parse` builds it.
  bool value(Value& out);
  bool null();
  bool boolean(bool& out);
  bool integer(Integer& out);  // an integer token only
  bool string(std::string& out);  // appends the decoded text
  // The text itself where it needs no decoding, else decoded into `scratch`;
  // `out` is valid until the next step.
  bool string(std::string_view& out, std::string& scratch);

  // Objects and arrays: begin, then call member/element before each item
  // until `more` comes back false (the closing bracket was read). A member's
  // key is decoded into `key` (replacing it) and its colon read; the value
  // follows.
  struct Scope {
    bool first = true;
  };
  bool begin_object(Scope& scope);
  bool member(Scope& scope, std::string& key, bool& more);
  bool member(Scope& scope, std::string_view& key, std::string& scratch, bool& more);
  bool begin_array(Scope& scope);
  bool element(Scope& scope, bool& more);

  // Nothing but white space is left.
  bool finish();

  // The text from where the reader stands, for a caller that reads a part
  // of a known shape itself; skip_plain() then moves on over the n bytes it
  // took, which must hold no line feed.
  std::string_view rest() const { return s_.substr(i_); }
  void skip_plain(std::size_t n) { i_ += n; }
  // The same for n bytes that may hold line feeds (the count of lines kept).
  void skip(std::size_t n);
  // How far the reader has come in its text.
  std::size_t offset() const { return i_; }

  const std::optional<Error>& error() const { return error_; }
  // Just after the last key that member() read.
  Pos key_end() const { return key_end_; }

 private:
  std::string_view s_;
  int max_depth_;
  int depth_ = 0;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  Pos key_end_;
  std::optional<Error> error_;

  Pos pos() const;
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  Error err(const std::string& what, int ahead = 0) const;
  bool fail(const std::string& what, int ahead = 0);
  void advance();
  void skip_ws();
  bool literal(std::string_view word);
  bool open();
  bool close(bool& more);
  bool item(Scope& scope, char closing, const char* eof_text, const char* expected, bool& more);
  bool array(Value& out);
  bool object(Value& out);
  bool number(Value& out);
  bool number_token(std::string_view& tok, bool& is_float);
  bool integer_token(std::string_view tok, bool negative, Integer& out);
  bool hex4(std::uint32_t& out);
  bool utf8_char(std::string& out);
  bool string_body(std::string& out);
  bool string_view_body(std::string_view& out, std::string& scratch);

  friend Result<Value> parse(std::string_view text, int max_depth);
};

// The end of the run from `i` of bytes a JSON string holds as they stand in
// its text: printable ASCII other than '"' and '\\'. Reading and writing
// copy such runs whole.
inline std::size_t plain_run_end(std::string_view s, std::size_t i) {
#ifdef __SSE2__
  // Sixteen bytes at a time: keys, paths and digests make up most of a
  // large manifest or sync cache.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed comparison: bytes from 0x80 up count as below 0x20 as well.
    const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++i;
  }
  return i;
}

// Parses exactly one JSON value (RFC 8259). Only spaces, tabs, line feeds and
// carriage returns may surround it; a byte-order mark, comments, NaN, invalid
// UTF-8 and lone surrogate escapes are refused. Nesting is capped at 256, or
// at `max_depth` arrays and objects for peers that agreed on a lower cap.
Result<Value> parse(std::string_view text);
Result<Value> parse(std::string_view text, int max_depth);

}  // namespace tavro::json
