/*
 * Hands out numbered folders (t0, t1, ...) under test_root(), so objects in one process never
 * share a path, and reads and writes files in binary.
 */
#include "tests/support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tavro::test {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = test_root() / ("t" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner access comes back first, since remove_all can't empty a folder left unwritable; `ec`
  // keeps failures from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view bytes) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavro::test
