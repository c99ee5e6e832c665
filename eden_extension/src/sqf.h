// Conversions between JSON and the game's script literals. The game's
// scripts cannot read JSON but can read the simple array syntax
// (parseSimpleArray), so requests reach them in that form; and the game hands
// string arguments to the extension as quoted literals.
#pragma once

#include <string>
#include <string_view>

#include "eden_extension/src/bridge_json.h"

namespace tavro::eden {

// A string literal: the text between double quotes, inner quotes doubled.
// Nothing else is escaped.
std::string quote_sqf_string(std::string_view text);

// null becomes the empty string literal (the array syntax has no null),
// an object an array of [key, value] pairs in ascending key order.
std::string json_to_sqf(const Json& value);

// [key, value] as a two-element array literal.
std::string object_entry_to_sqf(std::string_view key, const Json& value);

// A number as a literal: integral values below 1e15 as integers, everything
// else as the shortest digits that read back exactly, never with an
// exponent (the game's parser reads no exponents); not finite gives 0.
std::string sqf_number(double x);

// Undoes the quoting the game applies to a string argument: trims Unicode
// white space, then strips one pair of enclosing quotes and undoubles inner
// quotes. Text without enclosing quotes passes unchanged apart from the trim.
std::string unquote_sqf_arg(std::string_view text);

}  // namespace tavro::eden
