// Opening links and folders with the desktop's default programs: here the
// desktop is a private set of desktop files and mime defaults, so what GIO
// chooses is the test's own handler script.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "launcher/platform/process.h"
#include "tests/support/rerun.h"
#include "tests/support/temp_dir.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using tavro::test::read_file;

fs::path root() { return tavro::test::test_root() / "desktop"; }
fs::path opened_file() { return root() / "opened"; }
// The soft limit on open files the last handler started with.
fs::path limit_file() { return root() / "limit"; }

void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// One handler for https links and folders; steam links have none. The
// system's own desktop files are out of sight.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::path data = root() / "data";
    fs::path apps = data / "applications";
    write_script(root() / "bin/handler", "ulimit -Sn > '" + limit_file().string() + "'; printf '%s\\n' \"$1\" >> '" +
                                             opened_file().string() + "'");
    fs::create_directories(apps);
    std::ofstream(apps / "tavro-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Handler\nExec=" << (root() / "bin/handler").string()
        << " %u\nMimeType=x-scheme-handler/https;inode/directory;\n";
    fs::path config = root() / "config";
    fs::create_directories(config);
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                            << "x-scheme-handler/https=tavro-test-handler.desktop\n"
                                            << "inode/directory=tavro-test-handler.desktop\n";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", (root() / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root() / "system").c_str(), 1);
  }
};
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// Lines the handler received, waited for (it runs on its own).
std::string wait_opened(std::size_t lines) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = fs::exists(opened_file()) ? read_file(opened_file()) : "";
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(opened_file()) ? read_file(opened_file()) : "";
}

// PATH holds only a folder with this xdg-open (none when the body is empty).
void path_with_xdg_open(const std::string& body) {
  fs::path bin = root() / "path";
  fs::remove_all(bin);
  fs::create_directories(bin);
  if (!body.empty()) write_script(bin / "xdg-open", body);
  setenv("PATH", bin.c_str(), 1);
}

TEST(OpenWithSystem, LinksAndFoldersGoToTheDefaultPrograms) {
  path_with_xdg_open("exit 3");  // never needed here
  fs::remove(opened_file());
  fs::path folder = root() / "my mods";
  fs::create_directories(folder);
  // The handlers run on their own: the second open waits for the first's
  // line, so the two cannot write in either order.
  ASSERT_TRUE(open_with_system("https://example.org/a?b=c").ok());
  ASSERT_EQ(wait_opened(1), "https://example.org/a?b=c\n");
  ASSERT_TRUE(open_with_system(folder.string()).ok());
  // GIO hands a local folder over as its path. The two programs run on their
  // own, so their lines come in either order.
  std::string opened = wait_opened(2);
  std::string link = "https://example.org/a?b=c\n", path = folder.string() + "\n";
  EXPECT_TRUE(opened == link + path || opened == path + link) << opened;
}

TEST(OpenWithSystem, WithoutADefaultProgramXdgOpenFromThePathTries) {
  path_with_xdg_open("printf '%s\\n' \"$1\" >> '" + opened_file().string() + "'");
  fs::remove(opened_file());
  ASSERT_TRUE(open_with_system("steam://run/107410").ok());
  EXPECT_EQ(wait_opened(1), "steam://run/107410\n");
}

TEST(OpenWithSystem, AFailedOpenerIsReported) {
  path_with_xdg_open("exit 3");
  auto st = open_with_system("steam://run/107410");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "couldn't open steam://run/107410");
  EXPECT_NE(st.error().to_string().find("xdg-open ended with exit status 3"), std::string::npos)
      << st.error().to_string();

  path_with_xdg_open("");
  st = open_with_system("steam://run/107410");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "couldn't open steam://run/107410");
  EXPECT_NE(st.error().to_string().find("xdg-open isn't installed"), std::string::npos) << st.error().to_string();
}

// A program GIO starts, or xdg-open, gets the soft limit on open files the
// launcher started with, not the one a sync raised it to. The test runs
// again in a process that starts with a lower soft limit than its hard one,
// and raises it as a sync does.
TEST(OpenWithSystem, OpenersGetTheOpenFileLimitTheLauncherStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (!tavro::test::is_rerun()) {
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 64) GTEST_SKIP() << "a hard limit of " << own.rlim_max;
    auto run = tavro::test::rerun_current_test(std::min<rlim_t>(1024, own.rlim_max / 2));
    EXPECT_TRUE(run.passed()) << run.output;
    return;
  }
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 65536 : own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const std::string start = std::to_string(own.rlim_cur) + "\n";

  path_with_xdg_open("exit 3");  // never needed here
  fs::remove(opened_file());
  ASSERT_TRUE(open_with_system("https://example.org/limit").ok());
  ASSERT_EQ(wait_opened(1), "https://example.org/limit\n");
  EXPECT_EQ(read_file(limit_file()), start) << "started by GIO";

  path_with_xdg_open("ulimit -Sn > '" + limit_file().string() + "'; printf '%s\\n' \"$1\" >> '" +
                     opened_file().string() + "'");
  fs::remove(opened_file());
  ASSERT_TRUE(open_with_system("steam://run/107410").ok());
  ASSERT_EQ(wait_opened(1), "steam://run/107410\n");
  EXPECT_EQ(read_file(limit_file()), start) << "xdg-open";
}

}  // namespace
}  // namespace tavro::platform
