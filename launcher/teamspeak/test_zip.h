// Test helper: ZIP archives (TeamSpeak plugin packages) written with libzip.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavro::teamspeak::test {

struct ZipEntry {
  std::string name;
  std::string bytes;
  enum class Kind { deflated, stored, bzip2, encrypted, symlink } kind = Kind::deflated;
};

// Writes the archive (folders created); entries in the order given.
void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

}  // namespace tavro::teamspeak::test
