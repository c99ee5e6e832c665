#include "common/json/record.h"

#include <map>

namespace tavro::json {

std::string at(Pos p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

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
      if (i.overflow) return v.as_double();
      if (!i.negative) return i.magnitude;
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
      std::map<std::string_view, const Value*> sorted;
      for (const auto& m : v.as_object()) sorted[m.key] = &m.value;
      Out o = Out::object();
      for (const auto& [k, e] : sorted) o[std::string(k)] = free_form(*e);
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
Result<std::string> dump_pretty(const Out& j) { return dump(j, 2); }

}  // namespace tavro::json
