/*
 * Writes JSON values as script array literals and undoes the quoting of string arguments.
 * json_to_sqf picks a writer by value type and recurses through sqf_array, with
 * object_entry_to_sqf turning each object member into a pair. Numbers of every JSON kind pass
 * through double, so large integers are rounded before they are written. The functions keep no
 * state between calls.
 */
#include "eden_extension/src/sqf.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/text/text.h"

namespace tavro::eden {

std::string quote_sqf_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string object_entry_to_sqf(std::string_view key, const Json& value) {
  return "[" + quote_sqf_string(key) + "," + json_to_sqf(value) + "]";
}

namespace {

// Hands the iterator itself to each, not the element, because object members need both key() and
// value().
template <class Items, class Each>
std::string sqf_array(const Items& items, Each each) {
  std::string out = "[";
  bool first = true;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += each(it);
  }
  out += ']';
  return out;
}

// The unsigned test comes first because is_number_integer also holds for unsigned values; read as
// signed, 18446744073709551615 would turn into -1.
double number_of(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

}  // namespace

std::string json_to_sqf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "\"\"";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return sqf_number(number_of(value));
    case Json::value_t::string:
      return quote_sqf_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return sqf_array(value, [](auto it) { return json_to_sqf(*it); });
    case Json::value_t::object:
      return sqf_array(value, [](auto it) { return object_entry_to_sqf(it.key(), it.value()); });
    case Json::value_t::binary:
      break;
  }
  return "\"\"";
}

std::string sqf_number(double x) {
  if (!std::isfinite(x)) return "0";
  // The magnitude is tested first, which keeps the cast within the range of int64. Negative zero
  // passes both tests and comes out as "0".
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) return std::to_string(static_cast<std::int64_t>(x));

  // The shortest round-trip digits come from the scientific form
  // ("-d.ddde+XX"); they are then laid out positionally.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // atoi accepts the sign and leading zeros: "-03" gives -3 and "+21" gives 21.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Number of digits before the decimal point.
  long point = static_cast<long>(exponent) + 1;
  auto ndigits = static_cast<long>(digits.size());
  // -0.00125 has digits 125 and exponent -3, so point is -2 and two zeros go between "0." and the
  // digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= ndigits) {
    // 1e21 has the single digit 1 and point 22, so 21 zeros follow it.
    out += digits;
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    // 250.75 has digits 25075 and point 3, which splits them into 250 and 75.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string unquote_sqf_arg(std::string_view text) {
  std::string_view t = tavro::text::trim(text);
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // The first quote of a pair is already written, so only its partner is skipped. Three quotes
    // in a row give two: one from the pair and one left single.
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace tavro::eden
