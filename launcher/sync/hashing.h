// SHA-256 of files on disk (OpenSSL libcrypto).
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "launcher/sync/pool.h"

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
  // Starts over, as if new.
  void reset();

 private:
  struct Impl;
  Impl* impl_;
};

// The file's SHA-256 as 64 lowercase hex digits. The cancel flag is looked at
// before every read, the first included, and ends the hash with Cancelled.
Result<std::string> sha256_file(const std::filesystem::path& file, const std::atomic<bool>& cancel);

// Adds the first `length` bytes of the file to `sha`, the cancel flag looked
// at as sha256_file does; gives how many there were (fewer when the file is
// shorter).
Result<std::uint64_t> sha256_add_file(Sha256& sha, const std::filesystem::path& file, std::uint64_t length,
                                      const std::atomic<bool>& cancel);

// Hashes a list of files on helper threads ahead of a caller that takes the
// digests one by one in list order. The caller keeps a serial pass's shape
// (its callbacks, the file it stops at) while every core hashes: waiting for
// a digest, it hashes the next file nobody has taken, so with no helper free
// the pass is simply serial. Helpers come from `budget` as it has them: those
// it has no room for join as other work gives its helpers back.
class HashAhead {
 public:
  // `sizes`, when given (one per file), lets the helpers take the largest
  // files first.
  HashAhead(std::vector<std::filesystem::path> files, const std::atomic<bool>& cancel,
            ThreadBudget& budget = ThreadBudget::files(), const std::vector<std::uint64_t>& sizes = {});
  // Helpers still hashing stop at their next read.
  ~HashAhead();
  HashAhead(const HashAhead&) = delete;
  HashAhead& operator=(const HashAhead&) = delete;

  // The digest of file k, as sha256_file gives it; k counts up from 0 by
  // one. A set cancel flag reaches a helper's hash within one poll and one
  // read, and the digest is then Cancelled.
  Result<std::string> take(std::size_t k);

 private:
  void helper();
  void add_helpers();
  // Hashes file k and keeps its digest; `wanted` is the caller's own file,
  // for which nobody is woken.
  void hash(std::size_t k, const std::atomic<bool>& cancel, std::size_t wanted);
  // Hashes the next file nobody has taken; false when none is left.
  bool hash_next(const std::atomic<bool>& cancel, std::size_t wanted);

  std::vector<std::filesystem::path> files_;
  const std::atomic<bool>& cancel_;
  ThreadBudget& budget_;
  std::vector<std::size_t> order_;               // the order helpers take files in
  std::vector<std::atomic<bool>> claimed_;       // file k is being or was hashed
  std::atomic<std::size_t> next_{0};             // the next place in order_
  std::atomic<bool> abandon_{false};  // the helpers' cancel flag
  std::mutex lock_;
  std::condition_variable done_;
  std::vector<std::optional<Result<std::string>>> results_;  // under lock_
  std::size_t waiting_for_ = SIZE_MAX;                         // under lock_
  std::size_t asked_ = 0;  // helpers started or waiting for the budget
  HelperGroup helpers_;
};

}  // namespace tavro::sync
