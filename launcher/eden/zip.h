// ZIP archives held in memory (libzip): the scenario archive of a pull is
// written here, and a draft's archive is read here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

struct zip;

namespace tavro::eden {

// Builds an archive: deflate level 6, every entry dated 1980-01-01 00:00,
// Unix mode 0644, names as UTF-8 (flagged when not ASCII), no folders.
class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status add(const std::string& name, std::string data);
  // The finished archive; the writer is spent afterwards.
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What the central directory says of one entry.
struct ZipEntryInfo {
  std::string name;  // UTF-8: the Info-ZIP Unicode Path when valid, else the stored bytes (or code page 437)
  std::uint64_t size = 0;
  std::uint16_t method = 0;
  bool encrypted = false;
  bool symlink = false;  // a Unix symbolic link
};

class ZipReader {
 public:
  // Fails with libzip's description when the bytes are not an archive.
  static Result<std::unique_ptr<ZipReader>> open(std::string bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t count() const;
  Result<ZipEntryInfo> info(std::uint64_t index) const;
  // The whole entry: stored or deflate only, not encrypted, no longer than
  // its declared size, CRC-32 checked.
  Result<std::string> read(std::uint64_t index) const;

 private:
  explicit ZipReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;  // the archive reads from these bytes in place
  ::zip* za_ = nullptr;
};

}  // namespace tavro::eden
