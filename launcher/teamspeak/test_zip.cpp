/*
 * Builds a ZIP archive from entries held in memory, where an entry's kind picks its compression,
 * encryption or Unix mode, and throws when the archive can't be opened, extended or saved.
 */
#include "launcher/teamspeak/test_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace tavro::teamspeak::test {

void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(file.parent_path());
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    // The 0 leaves the buffer with the caller; libzip reads it in zip_close, so `entries` must
    // stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error("zip_file_add failed: " + e.name);
    auto index = static_cast<zip_uint64_t>(i);
    using K = ZipEntry::Kind;
    switch (e.kind) {
      case K::deflated: zip_set_file_compression(z, index, ZIP_CM_DEFLATE, 9); break;
      case K::stored: zip_set_file_compression(z, index, ZIP_CM_STORE, 0); break;
      case K::bzip2: zip_set_file_compression(z, index, ZIP_CM_BZIP2, 0); break;
      case K::encrypted: zip_file_set_encryption(z, index, ZIP_EM_AES_256, "secret"); break;
      case K::symlink:
        // The Unix mode belongs in the upper 16 bits; the entry's bytes become the link's target.
        zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        break;
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace tavro::teamspeak::test
