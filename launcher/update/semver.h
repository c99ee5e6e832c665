// Semantic Versioning 2.0.0 versions: strict parsing, ordering with build
// metadata as the last tie-breaker, and the launcher's one rule for whether a
// served version is newer than another.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Numbers, then the pre-release (none after any), then the build metadata
  // (none before any).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", nothing before or after it: numbers
// without leading zeros that fit 64 bits, identifiers of ASCII letters,
// digits and "-" (digit-only pre-release identifiers without leading zeros).
Result<SemVer> parse_semver(std::string_view text);

// The canonical text; for every parsed version this is the text it was read from.
std::string to_string(const SemVer& v);

// Whether `a` names a newer version than `b`, after trimming white space and
// dropping leading lowercase "v"s from both. Either one invalid: false.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace tavro::update
