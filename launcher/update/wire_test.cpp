// The self-update as the launcher puts it together: its commands answer, and
// the start removes what an earlier update left beside the launcher's file.
#include "launcher/update/wire.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/core/test_state.h"
#include "launcher/update/exe_swap.h"
#include "tests/support/temp_dir.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateWiring, TheStartRemovesLeftoversBesideTheLaunchersOwnFile) {
  tavro::test::TempDir dir;
  ::setenv("TAVRO_LAUNCHER_CONFIG", (dir / "config").c_str(), 1);
  const fs::path exe = dir.write("Tavro.AppImage", "the running build");
  dir.write("Tavro.AppImage.old", "the build before");
  dir.write("Tavro.AppImage.update", "half a download");
  // As the AppImage's runtime starts it: from a mount named in APPDIR.
  ::setenv("APPIMAGE", exe.c_str(), 1);
  ::setenv("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);

  core::StartupHooks hooks;
  core::CommandTable table;
  wire_update(hooks, table);
  hooks.app = std::make_shared<core::test::RecordingApp>();
  auto state = core::setup_app(std::move(hooks));
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ASSERT_TRUE(state.ok()) << state.error().to_string();

  // The clean-up runs on a thread of its own; wait for it, not for a period.
  for (int i = 0; i < 5000 && (fs::exists(old_file_of(exe)) || fs::exists(update_file_of(exe))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(fs::exists(old_file_of(exe)));
  EXPECT_FALSE(fs::exists(update_file_of(exe)));
  EXPECT_EQ(tavro::test::read_file(exe), "the running build");

  // Both commands have their bodies. Without a community the check asks for
  // one; this Linux build never installs, whatever its key.
  EXPECT_EQ(core::test::call(table, **state, "check_update"),
            std::make_pair(false, std::string(R"({"kind":"setup","message":"choose your community first"})")));
  EXPECT_EQ(core::test::call(table, **state, "install_update"),
            std::make_pair(false, std::string(R"({"kind":"error","message":"this launcher can't update itself"})")));
  ::unsetenv("TAVRO_LAUNCHER_CONFIG");
}

}  // namespace
}  // namespace tavro::update
