// ZIP archives for tests, written and read here without libzip: the writer
// makes the odd archives a draft may arrive as (unsafe names, links,
// repeated names, encrypted or unknown entries, Unicode Path fields), and
// the reader checks what the launcher writes byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::eden::test {

struct ZipEntrySpec {
  std::string name;  // the stored name bytes
  std::string data;  // uncompressed
  std::uint16_t method = 0;  // 0 stored, 8 deflated here; any other number labels stored bytes
  std::uint16_t flags = 0;   // general purpose bits (1: encrypted, 0x800: UTF-8 name)
  std::uint16_t made_by = 0x031e;  // Unix
  std::uint32_t external = 0100644u << 16;
  std::string extra;  // the same extra field in both headers
  std::optional<std::uint32_t> crc;   // a wrong one on purpose
  std::optional<std::uint32_t> size;  // a wrong uncompressed size on purpose
};

// The classic layout, or ZIP64's: sizes, offsets and counts in ZIP64 fields
// and records, their classic places full (as large archives have them).
enum class ZipLayout { classic, zip64 };
std::string make_zip(const std::vector<ZipEntrySpec>& entries, ZipLayout layout = ZipLayout::classic);
// A stored regular file.
ZipEntrySpec file_entry(std::string name, std::string data);
// A Unix symbolic link whose content is its target.
ZipEntrySpec symlink_entry(std::string name, std::string target);
// The Info-ZIP Unicode Path extra field for a stored name.
std::string unicode_path_field(std::string_view stored, std::string_view utf8, bool right_crc = true);
std::uint32_t crc32_of(std::string_view bytes);

// One entry as the central directory and its local header describe it.
struct ZipEntryRead {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t made_by = 0;
  std::uint32_t external = 0;
  std::string central_extra;
  std::string local_extra;
  std::string data;  // inflated, CRC checked
};
struct ZipRead {
  std::vector<ZipEntryRead> entries;
  std::string comment;
};
// Fails on anything malformed: a wrong signature, offsets out of range, a
// bad CRC, a local header that disagrees with the central directory.
Result<ZipRead> read_zip(std::string_view bytes);

}  // namespace tavro::eden::test
