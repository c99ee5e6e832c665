// Byte encodings: base64 (RFC 4648 section 4, padded), base64url (section 5,
// unpadded) and lowercase hexadecimal; and bytes from the OS random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::text {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_lower(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

// n bytes from the operating system's random source.
std::string random_bytes(std::size_t n);

}  // namespace tavro::text
