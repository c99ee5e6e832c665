// JSON as both ends of the Eden bridge read and write it: one value per text,
// at most 127 levels of arrays and objects, objects with their keys in
// ascending byte order (a repeated key keeps its last value), compact lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.h"
#include "common/result.h"

namespace tavro::eden {

// Members are kept in insertion order; every object made by
// read_bridge_json is inserted in ascending key order, and objects this
// extension builds itself insert their keys in that order too.
using Json = json::Out;

inline constexpr int kMaxJsonDepth = 127;

// One JSON value with only white space (space, tab, line feed, carriage
// return) around it. The error names the fault and its line and column.
Result<Json> read_bridge_json(std::string_view text);

// The value written compactly and followed by one line feed; nothing when it
// cannot be written (text that is not UTF-8, which the reader never yields).
std::optional<std::string> bridge_line(const Json& value);

}  // namespace tavro::eden
