// A fatal GLib message ends the process with SIGTRAP whatever its handler
// does; the crash it is must be in the log, with the message, once.
#include "launcher/shell/glib_log.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "launcher/core/log.h"
#include "tests/support/temp_dir.h"

namespace tavro::shell {
namespace {

TEST(GlibLogDeathTest, AFatalErrorIsTheCrashInTheLogWithItsText) {
  struct Case {
    const char* domain;
    const char* written;  // as the log line and the marker give it
  } cases[] = {
      {nullptr, "readPIDFromPeer: Unexpected short read from PID socket"},
      {"Gtk", "Gtk: readPIDFromPeer: Unexpected short read from PID socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    tavro::test::TempDir config;
    EXPECT_EXIT(
        {
          core::init_logging(config.path());
          log_glib_fatal_errors();
          alarm(10);  // a hang ends the child with SIGALRM instead
          g_log(c.domain, G_LOG_LEVEL_ERROR, "readPIDFromPeer: Unexpected short read from PID socket");
        },
        ::testing::KilledBySignal(SIGTRAP), "readPIDFromPeer: Unexpected short read")
        << "GLib's own line still goes to the error output";
    std::string log = tavro::test::read_file(config / "logs/launcher.log");
    EXPECT_NE(log.find(std::string(" ERROR the launcher crashed: ") + c.written + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("fatal signal"), std::string::npos) << "the trap that follows is the same crash\n" << log;
    EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), c.written);
  }
}

TEST(GlibLogDeathTest, OtherMessagesAreOnlyPrinted) {
  tavro::test::TempDir config;
  EXPECT_EXIT(
      {
        core::init_logging(config.path());
        log_glib_fatal_errors();
        g_log(nullptr, G_LOG_LEVEL_WARNING, "a warning that ends nothing");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "a warning that ends nothing");
  EXPECT_EQ(tavro::test::read_file(config / "logs/launcher.log").find("crashed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(config / "logs/crashed"));
}

}  // namespace
}  // namespace tavro::shell
