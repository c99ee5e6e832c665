// ZIP archives held in memory: the scenario archive of a pull is written
// here (libzip), and a draft's archive is read here (our own reader over
// zlib, which keeps every byte of an entry's name and reads a name that
// merely claims to be UTF-8 as what it is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // UTF-8: the Info-ZIP Unicode Path when its CRC matches the stored name
  // and it is UTF-8, else the stored bytes when they are UTF-8, else the
  // stored bytes read as code page 437. Every byte is kept, a NUL too.
  std::string name;
  std::uint64_t size = 0;        // uncompressed, as declared
  std::uint64_t packed_size = 0; // compressed, as declared
  std::uint16_t method = 0;
  bool encrypted = false;
  bool symlink = false;  // a Unix symbolic link
  std::uint32_t crc = 0;
  std::uint64_t local_offset = 0;
};

// Takes the pieces of an entry's data as they are unpacked; its failure
// ends the read.
using ZipSink = std::function<Status(std::string_view piece)>;

// Reads an archive held in memory: its central directory (ZIP64 too) up
// front, then any entry's data, stored or deflated, in pieces.
class ZipReader {
 public:
  // Fails when the bytes are not an archive or its directory is damaged.
  static Result<ZipReader> open(std::string bytes);

  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  // Hands the entry's data to `sink` in pieces of at most 64 KiB: stored or
  // deflate only, not encrypted, exactly its declared size (reading stops
  // as soon as there is more), CRC-32 checked at the end.
  Status read(std::size_t index, const ZipSink& sink) const;
  // The whole entry at once.
  Result<std::string> read(std::size_t index) const;

 private:
  explicit ZipReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string_view> packed_data(const ZipEntryInfo& entry) const;
  std::string bytes_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace tavro::eden
