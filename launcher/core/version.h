/*
 * Holds compile-time constants naming the launcher's version, user agent and platform; the
 * compiler's target macros pick kArch, with "unknown" for other processors.
 */
#pragma once

#include <string_view>

namespace tavro::core {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kUserAgent = "tavro-launcher/1.0.0";
inline constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

}  // namespace tavro::core
