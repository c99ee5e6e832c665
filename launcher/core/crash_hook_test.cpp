// The crash hook's fatal-signal path runs in a signal handler: a crash inside
// the allocator (or anywhere that holds a lock) must still end the process
// with its line in the log and the "crashed" marker. This program replaces
// operator new so that a crash can be staged with the allocator "locked".
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <regex>
#include <thread>

#include "launcher/core/log.h"
#include "tests/support/temp_dir.h"

namespace {
std::atomic<bool> g_allocator_locked{false};
pthread_mutex_t g_allocator = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

// While the staged crash holds the allocator, every allocation waits for it:
// for ever, on the crashing thread.
void* operator new(std::size_t n) {
  if (g_allocator_locked.load()) {
    pthread_mutex_lock(&g_allocator);
    pthread_mutex_unlock(&g_allocator);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The matching releases (the sanitizers' own operator delete would not
// match this operator new).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {
// How the staged crash ends: by the signal raised again; under the address
// sanitizer, whose handler comes back into place, by its report. Either way
// not by the alarm that a hang would meet.
bool ended_by_the_crash(int status) {
#if defined(__SANITIZE_ADDRESS__)
  return !(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#else
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
#endif
}
}  // namespace

namespace tavro::core {
namespace {

namespace fs = std::filesystem;

TEST(CrashHookDeathTest, AFatalSignalInsideTheAllocatorStillEndsTheProcessLogged) {
  tavro::test::TempDir config;
  std::string before = log_time(std::chrono::system_clock::now());
  EXPECT_EXIT(
      {
        init_logging(config.path());
        alarm(10);  // a hang ends the child with SIGALRM instead
        pthread_mutex_lock(&g_allocator);
        g_allocator_locked = true;
        std::raise(SIGSEGV);
      },
      ended_by_the_crash, "");
  std::string after = log_time(std::chrono::system_clock::now());
  std::string log = tavro::test::read_file(config / "logs/launcher.log");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(log, line,
                                std::regex("\n(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) ERROR the launcher crashed: "
                                           "fatal signal 11 \\(Segmentation fault\\)\n$")))
      << log;
  EXPECT_LE(before, line[1].str()) << "the crash's own time, in the log's form";
  EXPECT_LE(line[1].str(), after);
  EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), "fatal signal 11 (Segmentation fault)");
}

// GLib's fatal errors (GTK's, WebKit's) end the process with a trap.
TEST(CrashHookDeathTest, ATrapIsACrashToo) {
  tavro::test::TempDir config;
  EXPECT_EXIT(
      {
        init_logging(config.path());
        alarm(10);
        std::raise(SIGTRAP);
      },
      ::testing::KilledBySignal(SIGTRAP), "");
  std::string log = tavro::test::read_file(config / "logs/launcher.log");
  EXPECT_NE(log.find(" ERROR the launcher crashed: fatal signal 5 (Trace/breakpoint trap)\n"), std::string::npos) << log;
  EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), "fatal signal 5 (Trace/breakpoint trap)");
}

TEST(CrashHookDeathTest, AnUncaughtExceptionLeavesItsOwnTextInTheMarker) {
  tavro::test::TempDir config;
  EXPECT_EXIT(
      {
        init_logging(config.path());
        alarm(10);
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = tavro::test::read_file(config / "logs/launcher.log");
  EXPECT_NE(log.find("ERROR the launcher crashed: uncaught exception: escaped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("fatal signal"), std::string::npos) << "the abort that follows is the same crash";
  EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), "uncaught exception: escaped");
}

}  // namespace
}  // namespace tavro::core
