// A folder under the test process's private temporary root, removed with
// its content when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::test {

// The per-process root the test main made (HOME points into it).
const std::filesystem::path& test_root();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `bytes` to `name` (folders created) and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace tavro::test
