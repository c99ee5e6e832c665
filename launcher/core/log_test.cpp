#include "launcher/core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "launcher/core/test_state.h"
#include "tests/support/temp_dir.h"

namespace tavro::core {
namespace {

using namespace std::chrono;
using tavro::test::read_file;
using tavro::test::TempDir;

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(Log, TimeStamps) {
  EXPECT_EQ(log_time(at(2025, 3, 1, 18, 4, 9)), "2025-03-01 18:04:09");
  EXPECT_EQ(log_time(at(1969, 12, 31, 23, 59, 59)), "1970-01-01 00:00:00");
  EXPECT_EQ(log_time(at(2200, 12, 31, 23, 0, 1)), "2200-12-31 23:00:01");
}

TEST(Log, LineFormat) {
  auto t = at(2025, 3, 1, 18, 4, 9);
  EXPECT_EQ(format_log_line(t, "INFO", "a\nb  \n"), "2025-03-01 18:04:09 INFO  a\n    b\n");
  EXPECT_EQ(format_log_line(t, "ERROR", "x\r\n"), "2025-03-01 18:04:09 ERROR x\n");
  EXPECT_EQ(format_log_line(t, "WARN", "x\xE3\x80\x80"), "2025-03-01 18:04:09 WARN  x\n");
}

TEST(Log, FoldsRepeatedLines) {
  TempDir dir;
  auto t = at(2025, 3, 1, 0, 0, 0);
  {
    Logger log(dir.path());
    log.line("INFO", "same", t);
    log.line("INFO", "same", t);
    log.line("INFO", "same", t);
    log.line("INFO", "other", t + seconds(5));
    log.line("INFO", "other", t);
    log.line("WARN", "other", t);   // the level is part of the key
    log.line("WARN", "other ", t);  // so is the message as passed
    log.line("WARN", "last", t);
    log.line("WARN", "last", t);    // a run at the end leaves no note
  }
  EXPECT_EQ(read_file(dir / "launcher.log"),
            "2025-03-01 00:00:00 INFO  same\n"
            "2025-03-01 00:00:05 INFO  (the line before came 2 more times)\n"
            "2025-03-01 00:00:05 INFO  other\n"
            "2025-03-01 00:00:00 INFO  (the line before came 1 more time)\n"
            "2025-03-01 00:00:00 WARN  other\n"
            "2025-03-01 00:00:00 WARN  other\n"
            "2025-03-01 00:00:00 WARN  last\n");
}

TEST(Log, RotatesAboveTwoMebibytes) {
  struct Case { std::uintmax_t initial; bool rotated_at_start; };
  for (const Case c : {Case{kLogRotateAbove, false}, Case{kLogRotateAbove + 1, true}}) {
    TempDir dir;
    dir.write("launcher.log", std::string(c.initial, 'x'));
    Logger log(dir.path());
    EXPECT_EQ(std::filesystem::exists(dir / "launcher.1.log"), c.rotated_at_start) << c.initial;
    log.line("INFO", "a");  // written whole even when it passes the limit
    if (!c.rotated_at_start) {
      EXPECT_GT(std::filesystem::file_size(dir / "launcher.log"), kLogRotateAbove);
      log.line("INFO", "b");  // the next line rotates first
      EXPECT_EQ(std::filesystem::file_size(dir / "launcher.1.log"), kLogRotateAbove + 28);
    }
    auto text = read_file(dir / "launcher.log");
    EXPECT_LT(text.size(), 100u);
  }
}

TEST(Log, CrashWritesTheLineAndTheMarker) {
  TempDir dir;
  Logger log(dir.path());
  log.crash("at main.cpp:3: boom");
  EXPECT_NE(read_file(dir / "launcher.log").find("ERROR the launcher crashed: at main.cpp:3: boom\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir / "crashed"), "at main.cpp:3: boom");
}

TEST(Log, ProcessLogStartsWithItsFirstLineAndReportsErrors) {
  std::vector<std::string> reported;
  set_error_report_sink([&](const std::string& m) { reported.push_back(m); });
  test::LogCapture capture;
  std::string first = read_file(test::test_log_file()).substr(0, 80);
  EXPECT_TRUE(std::regex_search(first, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d INFO  "
                                                  "Tavro Launcher 1\\.0\\.0 starting on linux x86_64\n")))
      << first;
  log_error_line("bad thing");
  log_line("ERROR", "not a report");
  EXPECT_EQ(reported, std::vector<std::string>{"bad thing"});
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR bad thing", "ERROR not a report"}));
  set_error_report_sink(nullptr);
}

TEST(Log, ThreadCrashIsLoggedAndSurvived) {
  test::LogCapture capture;
  guard_thread("worker", [] { throw std::runtime_error("oops"); });
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR the launcher crashed: thread 'worker' failed: oops"});
  EXPECT_EQ(read_file(test::test_log_file().parent_path() / "crashed"), "thread 'worker' failed: oops");
}

TEST(LogDeathTest, CrashHookRunsThenThePreviousHandling) {
  (void)test::test_log_file();
  EXPECT_DEATH(
      {
        test::test_log_file();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "");
  EXPECT_NE(read_file(test::test_log_file()).find("the launcher crashed: uncaught exception: escaped"),
            std::string::npos);
}

}  // namespace
}  // namespace tavro::core
