// Small helpers shared by the mod sync's tests.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "launcher/sync/hashing.h"
#include "launcher/sync/manifest.h"
#include "tests/support/temp_dir.h"

namespace tavro::sync::test {

// Hashes with the sync's own Sha256, so the result has the same form as the digests a manifest
// carries.
inline std::string digest_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.digest();
}

// A manifest describing `files` (path -> content) exactly.
inline Manifest manifest_of(std::string folder, const std::vector<std::pair<std::string, std::string>>& files,
                            std::string version = "v1", std::int64_t id = 7) {
  Manifest m;
  m.id = id;
  // The name is built before `folder` is moved from on the next line; swapped, it would read a
  // moved-from string.
  m.name = "Mod " + folder;
  m.folder = std::move(folder);
  m.version = std::move(version);
  for (const auto& [path, content] : files) {
    m.files.push_back(ManifestFile{path, content.size(), digest_of(content)});
    // The mod's size is the sum of its files: contents of 3 and 5 bytes give 8.
    m.size += content.size();
  }
  return m;
}

// Writes every file of `files` below `dir`.
inline void write_files(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories((dir / path).parent_path());
    // "wb" empties a file that is already there, so a shorter content leaves no old tail.
    FILE* f = std::fopen((dir / path).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
}

// Paths relative to `dir`, with forward slashes and sorted, so a test can compare them whatever
// order they were found in. The files need not exist any more.
inline std::vector<std::string> names_below(const fs::path& dir, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavro::sync::test
