// SHA-256 fed piece by piece, written as lowercase hex.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::game {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // ends the hash

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// A file's digest, read through a 64 KiB buffer; the error is the OS's.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace tavro::game
