#include "launcher/shell/link_scheme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "launcher/core/log.h"
#include "launcher/core/setup.h"
#include "launcher/core/test_state.h"
#include "launcher/platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at a temp folder for one test.
struct TempXdg {
  tavro::test::TempDir dir;
  std::string old_data = std::getenv("XDG_DATA_HOME");
  std::string old_config = std::getenv("XDG_CONFIG_HOME");
  TempXdg() {
    // The old values are already saved here: member initialisers run before this body.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  ~TempXdg() {
    // `dir` is destroyed after this body, so the variables have stopped pointing into it by then.
    setenv("XDG_DATA_HOME", old_data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  }
};

// A non-zero exit status still counts as present, since run_and_wait gives it as a value and not
// as an error.
bool have_xdg_mime() { return platform::run_and_wait("xdg-mime", {"--version"}, std::chrono::seconds(30)).ok(); }

TEST(LinkScheme, TheDesktopEntryStartsTheLauncherWithTheLink) {
  std::string entry = desktop_entry("/opt/Tavro Launcher/tavro-launcher");
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tavro;\n"), std::string::npos);
  // The path has a space, so it must stand in quotes, while %u stays outside them as the field
  // code the link replaces.
  EXPECT_NE(entry.find("\nExec=\"/opt/Tavro Launcher/tavro-launcher\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
}

TEST(LinkScheme, ReservedCharactersInThePathAreEscaped) {
  std::string entry = desktop_entry("/o$d/a\"b`c\\d");
  // Inside quotes: \$ \" \` \\ ; then every backslash of the value doubled.
  EXPECT_NE(entry.find("Exec=\"/o\\\\$d/a\\\\\"b\\\\`c\\\\\\\\d\" %u\n"), std::string::npos) << entry;
}

TEST(LinkScheme, APercentSignInThePathIsNotAFieldCode) {
  // Each % of the path is doubled, so %20 reads %%20; only the final %u keeps a single one.
  std::string entry = desktop_entry("/home/p/Apps%20x/100%/tavro-launcher");
  EXPECT_NE(entry.find("\nExec=\"/home/p/Apps%%20x/100%%/tavro-launcher\" %u\n"), std::string::npos) << entry;
}

TEST(LinkScheme, RegistrationWritesTheEntryAndSetsTheHandler) {
  TempXdg xdg;
  auto st = register_link_scheme("/opt/tavro/tavro-launcher");
  fs::path entry = xdg.dir / "data/applications" / kDesktopFileName;
  // Checked before the branch on xdg-mime, because the entry must exist in both cases.
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(tavro::test::read_file(entry), desktop_entry("/opt/tavro/tavro-launcher"));
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
  if (!have_xdg_mime()) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "xdg-mime isn't installed");
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  std::string mimeapps = tavro::test::read_file(xdg.dir / "config/mimeapps.list");
  EXPECT_NE(mimeapps.find(std::string("x-scheme-handler/tavro=") + kDesktopFileName), std::string::npos) << mimeapps;
}

TEST(LinkScheme, AMissingXdgMimeLeavesOneWarnLineAndStartUpGoesOn) {
  TempXdg xdg;
  std::string old_path = std::getenv("PATH");
  // Set before setup_app, whose registration looks for xdg-mime on another thread.
  setenv("PATH", (xdg.dir / "empty").c_str(), 1);  // no xdg-mime to be found
  core::test::LogCapture log;
  tavro::test::TempDir config;
  setenv("TAVRO_LAUNCHER_CONFIG", config.path().c_str(), 1);
  core::StartupHooks hooks;
  hooks.app = std::make_shared<core::test::RecordingApp>();
  wire_link_scheme(hooks);
  auto state = core::setup_app(std::move(hooks));
  ASSERT_TRUE(state.ok());
  // The registration runs beside the start: its line comes when it ends.
  const std::string warn = "WARN  couldn't register tavro:// links: xdg-mime isn't installed\n";
  EXPECT_TRUE(tavro::test::wait_until([&] { return log.since_mark().find(warn) != std::string::npos; }))
      << log.since_mark();
  // Put back only after the wait for the warning: a registration still running could otherwise
  // find the real xdg-mime.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(fs::exists(xdg.dir / "data/applications" / kDesktopFileName));
}

}  // namespace
}  // namespace tavro::shell
