// Unicode case mapping (ICU): full lower-case mapping, context-sensitive final
// sigma included. Linux only; the plugins don't need it.
#pragma once

#include <string>
#include <string_view>

namespace tavro::text {

// Lower-cases UTF-8 text by the Unicode rules; ill-formed sequences become
// U+FFFD first.
std::string unicode_lower(std::string_view s);

}  // namespace tavro::text
