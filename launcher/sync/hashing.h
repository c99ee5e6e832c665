// SHA-256 of files on disk (OpenSSL libcrypto).
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::sync {

// Bytes read per call to the OS while hashing.
inline constexpr std::size_t kHashReadSize = 1024 * 1024;

// Incremental SHA-256; digest() gives 64 lowercase hex digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string digest();

 private:
  struct Impl;
  Impl* impl_;
};

// The file's SHA-256 as 64 lowercase hex digits. The cancel flag is looked at
// before every read, the first included, and ends the hash with Cancelled.
Result<std::string> sha256_file(const std::filesystem::path& file, const std::atomic<bool>& cancel);

}  // namespace tavro::sync
