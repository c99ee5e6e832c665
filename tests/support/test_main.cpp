// Test entry: before any test runs, HOME, the XDG folders, the launcher's
// configuration folder and Mesa's shader cache point into one private
// temporary folder, so no test writes into the real home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <random>
#endif

namespace tavro::test {

namespace {
std::filesystem::path g_root;

#ifdef _WIN32
// Windows has no mkdtemp: a random name under the system's temporary folder,
// created exclusively (create_directory fails on an existing folder).
std::optional<std::filesystem::path> make_private_root() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "tavro-test-";
    name += std::to_string(rd());
    auto p = base / name;
    if (std::filesystem::create_directory(p, ec)) return p;
  }
  return std::nullopt;
}

void set_env(const char* name, const std::filesystem::path& value) {
  _putenv_s(name, value.string().c_str());
}
#else
std::optional<std::filesystem::path> make_private_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavro-test-XXXXXX";
  if (!mkdtemp(templ.data())) return std::nullopt;
  return std::filesystem::path(templ);
}

void set_env(const char* name, const std::filesystem::path& value) {
  setenv(name, value.c_str(), 1);
}
#endif

}  // namespace

const std::filesystem::path& test_root() { return g_root; }

}  // namespace tavro::test

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto made = tavro::test::make_private_root();
  if (!made) return 2;
  fs::path root = *made;
  tavro::test::g_root = root;
  auto set = [&](const char* name, const fs::path& p) {
    fs::create_directories(p);
    tavro::test::set_env(name, p);
  };
  set("HOME", root / "home");
  set("XDG_CONFIG_HOME", root / "home/.config");
  set("XDG_DATA_HOME", root / "home/.local/share");
  set("XDG_CACHE_HOME", root / "home/.cache");
  set("XDG_STATE_HOME", root / "home/.local/state");
  set("XDG_RUNTIME_DIR", root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  set("MESA_SHADER_CACHE_DIR", root / "mesa");
  set("TAVRO_LAUNCHER_CONFIG", root / "config");
  set("TMPDIR", root / "tmp");
#ifdef _WIN32
  set("TMP", root / "tmp");
  set("TEMP", root / "tmp");
#endif

  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!std::getenv("TAVRO_KEEP_TEST_HOME")) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
