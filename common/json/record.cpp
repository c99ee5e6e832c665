/*
 * Builds, words and writes JSON for the record mapping. free_form turns a parsed Value into an
 * ordered document, and dump turns a document into text, with a serializer exception becoming an
 * Error. TextWriter skips the document for plain values and appends to one buffer, falling back on
 * dump for the rest. Its ok_ flag stays false after the first failure, and from then on nothing
 * reaches the sink.
 */
#include "common/json/record.h"

#include <map>

#include "common/text/text.h"

namespace tavro::json {

std::string at(Pos p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// The place reported is v.end, not where the value starts.
Error invalid_type(const Value& v, std::string_view expected) {
  return Error("invalid type: " + v.describe() + ", expected " + std::string(expected) + at(v.end));
}

Error invalid_value(const Value& v, std::string_view expected) {
  return Error("invalid value: " + v.describe() + ", expected " + std::string(expected) + at(v.end));
}

Out free_form(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return nullptr;
    case Value::Type::boolean: return v.as_bool();
    case Value::Type::integer: {
      const auto& i = v.as_integer();
      // The magnitude is not usable after overflow, so the value goes on as a double.
      if (i.overflow) return v.as_double();
      if (!i.negative) return i.magnitude;
      // The bound is 2^63, the magnitude of INT64_MIN. Unsigned subtraction wraps, so magnitude 5
      // becomes 2^64 - 5 and casts to -5; a magnitude of 2^63 + 1 falls through to a double.
      if (i.magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1)
        return static_cast<std::int64_t>(0 - i.magnitude);
      return v.as_double();
    }
    case Value::Type::number: return v.as_float().value;
    case Value::Type::string: return v.as_string();
    case Value::Type::array: {
      Out a = Out::array();
      for (const auto& e : v.as_array()) a.push_back(free_form(e));
      return a;
    }
    case Value::Type::object: {
      // Sorts keys and drops repeats: {"b":1,"a":2,"b":3} gives {"a":2,"b":3}. The views and
      // pointers borrow from v.
      std::map<std::string_view, const Value*> sorted;
      for (const auto& m : v.as_object()) sorted[m.key] = &m.value;
      Out o = Out::object();
      o.get_ref<Out::object_t&>().reserve(sorted.size());
      // append_member does not look for an existing key, which holds here because map keys are
      // unique.
      for (const auto& [k, e] : sorted) append_member(o, std::string(k), free_form(*e));
      return o;
    }
  }
  return nullptr;
}

namespace {
Result<std::string> dump(const Out& j, int indent) {
  try {
    return j.dump(indent);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}
}  // namespace

Result<std::string> dump_compact(const Out& j) { return dump(j, -1); }

void TextWriter::string(std::string_view s) {
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escape go over whole.
    const std::size_t run = plain_run_end(s, i);
    out_.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = text::utf8_sequence_length(s, i);
      // Leaves the opening quote unclosed, so the buffer is not usable JSON once ok_ is false.
      if (len == 0) {
        ok_ = false;
        return;
      }
      out_.append(s.data() + i, len);
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
      }
    }
  }
  out_ += '"';
}

void TextWriter::document(const Out& j) {
  // Custom forms are mostly one integer or text: no serializer for those.
  switch (j.type()) {
    case Out::value_t::null: return null();
    case Out::value_t::boolean: return boolean(j.get<bool>());
    case Out::value_t::number_unsigned: return integer(j.get<std::uint64_t>());
    case Out::value_t::number_integer: return integer(j.get<std::int64_t>());
    case Out::value_t::string: return string(j.get_ref<const std::string&>());
    default: break;
  }
  // Floating point, arrays and objects land here; their text waits in out_ until a later punct,
  // raw or finish hands it on.
  auto text = dump(j, -1);
  if (text)
    out_ += *text;
  else
    ok_ = false;
}
Result<std::string> dump_pretty(const Out& j) { return dump(j, 2); }

}  // namespace tavro::json
