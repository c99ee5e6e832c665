// A JSON document as read, before it is mapped onto records. Unlike a
// general-purpose JSON library this keeps what strict reading needs to see:
// repeated keys (objects are member lists, not maps), whether a number was
// written as an integer token, and where each value ended in the text, so a
// failure can name the line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// Parses exactly one JSON value (RFC 8259). Only spaces, tabs, line feeds and
// carriage returns may surround it; a byte-order mark, comments, NaN, invalid
// UTF-8 and lone surrogate escapes are refused. Nesting is capped at 256, or
// at `max_depth` arrays and objects for peers that agreed on a lower cap.
Result<Value> parse(std::string_view text);
Result<Value> parse(std::string_view text, int max_depth);

}  // namespace tavro::json
