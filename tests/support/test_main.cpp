// Test entry: before any test runs, HOME, the XDG folders, the launcher's
// configuration folder and Mesa's shader cache point into one private
// temporary folder, so no test writes into the real home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace tavro::test {

namespace {
std::filesystem::path g_root;
}

const std::filesystem::path& test_root() { return g_root; }

}  // namespace tavro::test

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavro-test-XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  fs::path root = templ;
  tavro::test::g_root = root;
  auto set = [&](const char* name, const fs::path& p) {
    fs::create_directories(p);
    setenv(name, p.c_str(), 1);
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

  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!std::getenv("TAVRO_KEEP_TEST_HOME")) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
