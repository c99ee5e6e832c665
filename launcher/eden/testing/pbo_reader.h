// A PBO reader for tests, written from the archive format alone (it shares
// nothing with the launcher's writer): the header entry and its properties,
// the file entries, their data and the SHA-1 trailer. A plain function of
// bytes, so a fuzzer can drive it as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavro::eden::test {

struct PboFile {
  std::string name;
  std::uint32_t method = 0;
  std::uint32_t original_size = 0;
  std::uint32_t reserved = 0;
  std::uint32_t timestamp = 0;
  std::string data;
};

struct Pbo {
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<PboFile> files;
  std::size_t data_start = 0;  // offset of the first file's data
};

// Fails on a missing version entry, names or numbers that run past the end,
// data sizes beyond the archive, or a trailer whose digest does not match.
Result<Pbo> parse_pbo(std::string_view bytes);

}  // namespace tavro::eden::test
