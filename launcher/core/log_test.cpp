#include "launcher/core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "launcher/core/test_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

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

// Whether the thread is inside write(2) now, as the system tells it.
bool in_write(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  return f >> call && call == std::to_string(SYS_write);
}

// A crash while another thread's line is stuck in its write (a log on a file
// system that stalls; here a pipe nobody reads yet) still writes its line and
// the marker, and leaves the stuck writer's state alone: the log goes on.
TEST(Log, ACrashBesideAStuckWriteWritesItsLineAndTheMarker) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "launcher.log").c_str(), 0600), 0);
  int reader = ::open((dir / "launcher.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Logger log(dir.path(), std::chrono::milliseconds(0));  // a crash doesn't wait for the lock
  // The pipe filled to the brim: the next line's write waits for a reader.
  int filler = ::open((dir / "launcher.log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  std::size_t filled = 0;
  for (std::size_t chunk = 4096; chunk > 0; chunk /= 2)
    for (std::string bytes(chunk, '.'); ::write(filler, bytes.data(), chunk) == static_cast<ssize_t>(chunk);)
      filled += chunk;
  ::close(filler);

  std::string text;
  auto drain = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  };
  std::atomic<pid_t> writer_tid{0}, crasher_tid{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  // However the test ends, the pipe is read until both have written.
  struct Finish {
    std::function<void()> run;
    ~Finish() { run(); }
  } finish{[&] {
    tavro::test::wait_until([&] {
      drain();
      return done == static_cast<int>(threads.size());
    });
    for (auto& t : threads) t.join();
  }};
  threads.emplace_back([&] {
    writer_tid = ::gettid();
    log.line("INFO", "stuck");
    ++done;
  });
  ASSERT_TRUE(tavro::test::wait_until([&] { return in_write(writer_tid); }));
  threads.emplace_back([&] {
    crasher_tid = ::gettid();
    log.crash("boom");
    ++done;
  });
  // The crash has not waited for the stuck writer: it writes too.
  bool both_stuck = tavro::test::wait_until([&] { return in_write(crasher_tid); });
  finish.run();
  finish.run = [] {};
  EXPECT_TRUE(both_stuck) << "the crash waited for the stuck write to end";
  log.line("INFO", "after");
  drain();
  ::close(reader);
  ASSERT_GE(text.size(), filled);
  text.erase(0, filled);
  EXPECT_NE(text.find(" INFO  stuck\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR the launcher crashed: boom\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" INFO  after\n")) << text;
  EXPECT_EQ(read_file(dir / "crashed"), "boom");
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
