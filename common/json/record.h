// Records mapped to and from JSON from one declaration of their fields.
//
//   struct Player { std::int64_t id = 0; std::string name; std::optional<std::string> avatar; };
//   constexpr auto json_fields(const Player*) {
//     using namespace tavro::json;
//     return fields(defaulted("id", &Player::id), defaulted("name", &Player::name),
//                   defaulted("avatar", &Player::avatar));
//   }
//
// Reading is strict: keys match exactly in any order, unknown keys are
// skipped, a key repeated in one object fails, a missing `required` key fails,
// a missing `defaulted` key keeps the member's initial value, null is accepted
// only by std::optional members, integers must be integer tokens inside the
// member's width. A `lenient` member (a std::optional) takes any value and is
// absent when the value does not convert.
//
// Writing emits every member in declaration order, an absent optional as null.
// Types with their own form provide `tavro_json_read(const Value&, T&)` and
// `tavro_json_write(const T&)` found by argument-dependent lookup.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/value.h"
#include "common/text/text.h"
#include "common/result.h"

namespace tavro::json {

using Out = nlohmann::ordered_json;

enum class Presence { required, defaulted, lenient };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*m) {
  return {key, m, Presence::required};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*m) {
  return {key, m, Presence::defaulted};
}
template <class C, class M>
constexpr Field<C, std::optional<M>> lenient(std::string_view key, std::optional<M> C::*m) {
  return {key, m, Presence::lenient};
}

template <class... F>
constexpr auto fields(F... f) {
  return std::make_tuple(f...);
}

template <class T>
concept Record = requires { json_fields(static_cast<const T*>(nullptr)); };

template <class T>
concept CustomRead = requires(const Value& v, T& t) {
  { tavro_json_read(v, t) } -> std::same_as<Status>;
};
template <class T>
concept CustomWrite = requires(const T& t) {
  { tavro_json_write(t) } -> std::same_as<Out>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class Cmp, class A>
struct is_string_map<std::map<std::string, T, Cmp, A>> : std::true_type {};

// "at line L column C" for a position.
std::string at(Pos p);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<T>) return std::string(int_name<T>());
  else if constexpr (std::is_floating_point_v<T>) return "a number";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (is_optional<T>::value) return "an optional " + expected_name<typename T::value_type>();
  else if constexpr (is_vector<T>::value) return "a sequence";
  else if constexpr (is_string_map<T>::value) return "a map";
  else return "a map";
}

template <class T>
Status read_value(const Value& v, T& out);

// Whether an integer token fits I; sets `out` when it does.
template <class I>
bool integer_fits(const Integer& n, I& out) {
  if (n.overflow) return false;
  if (n.negative) {
    if constexpr (std::is_unsigned_v<I>) {
      return false;
    } else {
      using U = std::make_unsigned_t<I>;
      if (n.magnitude > static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<I>::max())) + 1)
        return false;
      out = static_cast<I>(0 - static_cast<U>(n.magnitude));
      return true;
    }
  }
  if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
  out = static_cast<I>(n.magnitude);
  return true;
}

template <class I>
Status read_integer(const Value& v, I& out) {
  if (!v.is_integer()) return invalid_type(v, int_name<I>());
  if (!integer_fits(v.as_integer(), out)) return invalid_value(v, int_name<I>());
  return {};
}

template <Record T>
Status read_record(const Value& v, T& out);

template <class T>
Status read_value(const Value& v, T& out) {
  if constexpr (CustomRead<T>) {
    return tavro_json_read(v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.as_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return invalid_type(v, "a number");
    out = static_cast<T>(v.as_double());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.as_string();
    return {};
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    TAVRO_CHECK(read_value(v, inner));
    out = std::move(inner);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    T items;
    items.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      typename T::value_type item{};
      TAVRO_CHECK(read_value(e, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (is_string_map<T>::value) {
    // Free-form maps keep the last value of a repeated key.
    if (!v.is_object()) return invalid_type(v, "a map");
    T items;
    for (const auto& m : v.as_object()) {
      typename T::mapped_type item{};
      TAVRO_CHECK(read_value(m.value, item));
      // The hint makes keys that come in order (as written) cost no search.
      items.insert_or_assign(items.end(), m.key, std::move(item));
    }
    out = std::move(items);
    return {};
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return read_record(v, out);
  }
}

namespace detail {

template <class C, class M>
Status read_field(const Field<C, M>& f, const Value& v, C& out) {
  M& target = out.*(f.member);
  if (f.presence == Presence::lenient) {
    if constexpr (is_optional<M>::value) {
      typename M::value_type inner{};
      if (!v.is_null() && read_value(v, inner).ok())
        target = std::move(inner);
      else
        target.reset();
    }
    return {};
  }
  return read_value(v, target);
}

}  // namespace detail

template <Record T>
Status read_record(const Value& v, T& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  constexpr auto fs = json_fields(static_cast<const T*>(nullptr));
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
  bool seen[n > 0 ? n : 1] = {};
  std::set<std::string_view> keys;
  for (const auto& m : v.as_object()) {
    if (!keys.insert(m.key).second) return Error("duplicate field `" + text::cut_for_message(m.key, kQuotedLimit) + "`" + at(m.key_end));
    Status st;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          auto one = [&](const auto& field) {
            if (st.ok() && field.key == m.key) {
              seen[i] = true;
              st = detail::read_field(field, m.value, out);
            }
            ++i;
          };
          (one(f), ...);
        },
        fs);
    if (!st) return st;
  }
  Status missing;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        auto one = [&](const auto& field) {
          if (missing.ok() && !seen[i] && field.presence == Presence::required)
            missing = Error("missing field `" + std::string(field.key) + "`" + at(v.end));
          ++i;
        };
        (one(f), ...);
      },
      fs);
  return missing;
}

template <class T>
Result<T> read(const Value& v) {
  T out{};
  TAVRO_CHECK(read_value(v, out));
  return out;
}

// ---- decoding straight from the text ----
//
// The same mapping as read_value, run on a Reader so that no document is
// built: a sync cache of 200,000 files costs a few allocations per entry
// instead of a tree of members. Each decoder accepts exactly what read_value
// accepts and gives the same record; it only says whether it succeeded, and a
// failed text is read again through the document for the reason and place.

namespace detail {

// Whether a record declares each key once (a key declared twice would be
// written twice and read into two members).
template <class Fields>
constexpr bool distinct_keys(const Fields& fs) {
  return std::apply(
      [](const auto&... f) {
        std::string_view keys[] = {std::string_view(), f.key...};
        for (std::size_t i = 1; i < std::size(keys); ++i)
          for (std::size_t j = i + 1; j < std::size(keys); ++j)
            if (keys[i] == keys[j]) return false;
        return true;
      },
      fs);
}

template <class T>
constexpr auto record_fields() {
  constexpr auto fs = json_fields(static_cast<const T*>(nullptr));
  static_assert(distinct_keys(fs), "a record declares a key twice");
  return fs;
}

template <class T>
bool decode(Reader& r, T& out);

template <class C, class M>
bool decode_field(Reader& r, const Field<C, M>& f, C& out) {
  if (f.presence == Presence::lenient) {
    Value v;
    return r.value(v) && read_field(f, v, out).ok();  // any value will do
  }
  return decode(r, out.*(f.member));
}

// Reads a record's members, each matched member with `read(field)`: every
// key at most once, keys no member has skipped (once each), and every
// required member present.
template <Record T, class ReadField>
bool decode_record(Reader& r, ReadField&& read) {
  constexpr auto fs = record_fields<T>();
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
  Reader::Scope scope;
  if (!r.begin_object(scope)) return false;
  bool seen[n > 0 ? n : 1] = {};
  std::set<std::string> others;  // keys no member has: a repeated one fails too
  std::string_view key;
  std::string scratch;
  for (bool more;;) {
    if (!r.member(scope, key, scratch, more)) return false;
    if (!more) break;
    bool matched = false, ok = true;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          auto one = [&](const auto& field) {
            if (!matched && field.key == key) {
              matched = true;
              ok = !seen[i] && read(field);
              seen[i] = true;
            }
            ++i;
          };
          (one(f), ...);
        },
        fs);
    if (!ok) return false;
    if (!matched) {
      if (!others.insert(std::string(key)).second) return false;
      Value skipped;
      if (!r.value(skipped)) return false;
    }
  }
  bool complete = true;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((complete = complete && (seen[i] || f.presence != Presence::required), ++i), ...);
      },
      fs);
  return complete;
}

template <Record T>
bool decode_record(Reader& r, T& out) {
  return decode_record<T>(r, [&](const auto& field) { return decode_field(r, field, out); });
}

template <class T>
bool decode(Reader& r, T& out) {
  if constexpr (CustomRead<T>) {
    Value v;
    return r.value(v) && tavro_json_read(v, out).ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.value(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.boolean(out);
  } else if constexpr (std::is_integral_v<T>) {
    Integer n;
    return r.integer(n) && integer_fits(n, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    Value v;
    if (r.next() != Reader::Next::number || !r.value(v)) return false;
    out = static_cast<T>(v.as_double());
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.clear();
    return r.string(out);
  } else if constexpr (is_optional<T>::value) {
    if (r.next() == Reader::Next::null) {
      out.reset();
      return r.null();
    }
    typename T::value_type inner{};
    if (!decode(r, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    Reader::Scope scope;
    if (!r.begin_array(scope)) return false;
    T items;
    for (bool more;;) {
      if (!r.element(scope, more)) return false;
      if (!more) break;
      typename T::value_type item{};
      if (!decode(r, item)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  } else if constexpr (is_string_map<T>::value) {
    Reader::Scope scope;
    if (!r.begin_object(scope)) return false;
    T items;
    std::string key;
    for (bool more;;) {
      if (!r.member(scope, key, more)) return false;
      if (!more) break;
      typename T::mapped_type item{};
      if (!decode(r, item)) return false;
      items.insert_or_assign(items.end(), std::move(key), std::move(item));
    }
    out = std::move(items);
    return true;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return decode_record(r, out);
  }
}

}  // namespace detail

// Whether one JSON text reads as T with the reader above (out then holds it).
template <class T>
bool read_text(std::string_view text, T& out) {
  Reader r(text);
  return detail::decode(r, out) && r.finish();
}

// A record may bring a decoder of its own for a whole text, found by
// argument-dependent lookup: `bool tavro_json_decode_text(std::string_view,
// T&)`. It must succeed for exactly the texts read_text takes, with the same
// record; it is there to be faster (a large reply decoded on several
// threads, say).
template <class T>
concept TextDecoder = requires(std::string_view text, T& t) {
  { tavro_json_decode_text(text, t) } -> std::same_as<bool>;
};

// Parses one JSON text and maps it onto T.
template <class T>
Result<T> from_text(std::string_view text) {
  {
    T out{};
    bool read;
    if constexpr (TextDecoder<T>)
      read = tavro_json_decode_text(text, out);
    else
      read = read_text(text, out);
    if (read) return out;
  }
  TAVRO_TRY(Value v, parse(text));
  return read<T>(v);
}

// ---- writing ----

Out free_form(const Value& v);  // object keys ascending, a repeated key's last value

// Appends a member to an object without looking for the key: for keys known
// to be new (declared members, the keys of a map), so that writing an object
// of n members costs n steps, not n squared.
inline void append_member(Out& object, std::string key, Out value) {
  object.get_ref<Out::object_t&>().Out::object_t::Container::emplace_back(std::move(key), std::move(value));
}

template <class T>
Out write_value(const T& v) {
  if constexpr (CustomWrite<T>) {
    return tavro_json_write(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return free_form(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, std::string>) {
    return Out(v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) return Out(nullptr);
    return write_value(*v);
  } else if constexpr (is_vector<T>::value) {
    Out a = Out::array();
    for (const auto& e : v) a.push_back(write_value(e));
    return a;
  } else if constexpr (is_string_map<T>::value) {
    Out o = Out::object();
    o.get_ref<Out::object_t&>().reserve(v.size());
    for (const auto& [k, e] : v) append_member(o, k, write_value(e));
    return o;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    Out o = Out::object();
    constexpr auto fs = detail::record_fields<T>();
    o.get_ref<Out::object_t&>().reserve(std::tuple_size_v<std::decay_t<decltype(fs)>>);
    std::apply([&](const auto&... f) { (append_member(o, std::string(f.key), write_value(v.*(f.member))), ...); },
               fs);
    return o;
  }
}

// Compact text written straight from a record, without the document: the
// text dump_compact(write_value(v)) gives, in one pass and one string.
class TextWriter {
 public:
  TextWriter() = default;
  // Hands the text to `sink` in pieces of about 1 MiB as it grows instead of
  // holding all of it; finish() hands over the rest. The sink returns false
  // when it could not take a piece, and nothing more goes to it.
  explicit TextWriter(std::function<bool(std::string_view)> sink) : sink_(std::move(sink)) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  template <class I>
  void integer(I v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, end);
  }
  void punct(char c) {
    out_ += c;
    if (sink_ && out_.size() >= kPiece) hand_on();
  }
  // Text the caller made in this compact form itself, taken as it stands.
  void raw(std::string_view text) {
    out_ += text;
    if (sink_ && out_.size() >= kPiece) hand_on();
  }
  // Quoted and escaped as dump_compact escapes; text that is not UTF-8
  // spoils the writer.
  void string(std::string_view s);
  // A part made as a document (custom forms, floating point, free-form values).
  void document(const Out& j);

  bool ok() const { return ok_; }
  std::string take() { return std::move(out_); }
  // Hands the rest to the sink; whether every piece was taken.
  bool finish() {
    hand_on();
    return sunk_;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  void hand_on() {
    if (sunk_ && ok_ && !out_.empty()) sunk_ = sink_(out_);
    out_.clear();
  }

  std::string out_;
  bool ok_ = true;
  std::function<bool(std::string_view)> sink_;
  bool sunk_ = true;
};

template <class T>
void write_text(TextWriter& w, const T& v) {
  if constexpr (CustomWrite<T>) {
    w.document(tavro_json_write(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Value> || std::is_arithmetic_v<T>) {
    w.document(write_value(v));
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_text(w, *v);
    else
      w.null();
  } else if constexpr (is_vector<T>::value) {
    w.punct('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.punct(',');
      write_text(w, v[i]);
    }
    w.punct(']');
  } else if constexpr (is_string_map<T>::value) {
    w.punct('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.punct(',');
      first = false;
      w.string(k);
      w.punct(':');
      write_text(w, e);
    }
    w.punct('}');
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    constexpr auto fs = detail::record_fields<T>();
    w.punct('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!first) w.punct(',');
            first = false;
            w.string(field.key);
            w.punct(':');
            write_text(w, v.*(field.member));
          };
          (one(f), ...);
        },
        fs);
    w.punct('}');
  }
}

// Compact text (no white space). Fails only for text that is not valid UTF-8.
Result<std::string> dump_compact(const Out& j);
// Two-space indented text, no final line feed.
Result<std::string> dump_pretty(const Out& j);

template <class T>
Result<std::string> to_compact(const T& v) {
  TextWriter w;
  write_text(w, v);
  if (w.ok()) return w.take();
  return dump_compact(write_value(v));  // the refusal, worded as the document's
}
template <class T>
Result<std::string> to_pretty(const T& v) {
  return dump_pretty(write_value(v));
}

}  // namespace tavro::json
