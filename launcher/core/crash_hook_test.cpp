// The crash hook's fatal-signal path runs in a signal handler: a crash inside
// the allocator (or anywhere that holds a lock) must still end the process
// with its line in the log and the "crashed" marker. This program replaces
// operator new so that a crash can be staged with the allocator "locked".
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Functions with names of their own, outside any anonymous namespace, so the
// program exports them and the logged stack can name them. Each makes a real
// fault the compiler can't see coming: a write to a page mapped with no
// access (not a null pointer, whose write the undefined-behaviour sanitizer
// would end first with a report of its own).
volatile int* volatile g_nowhere =
    static_cast<volatile int*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
[[gnu::noinline]] void tavro_crash_hook_test_faults_on_the_main_thread() { *g_nowhere = 1; }
[[gnu::noinline]] void tavro_crash_hook_test_faults_on_a_helper_thread() { *g_nowhere = 2; }
[[gnu::noinline]] void tavro_crash_hook_test_throws_on_a_helper_thread() { throw std::runtime_error("escaped"); }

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
                                           "fatal signal 11 \\(Segmentation fault\\)\n")))
      << log;
  EXPECT_LE(before, line[1].str()) << "the crash's own time, in the log's form";
  EXPECT_LE(line[1].str(), after);
  EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), "fatal signal 11 (Segmentation fault)");
}

// The frames of the stack the crash hook wrote below its crash line; fails
// the test when a line after the stack's head is not a frame in the log's
// form ("<date> <time> ERROR   <frame>").
std::vector<std::string> logged_stack(const std::string& log) {
  static const std::regex kFrame("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR   (.+)");
  std::vector<std::string> frames;
  auto head = log.find(" ERROR the crashing thread's stack:\n");
  if (head == std::string::npos) return frames;
  std::istringstream rest(log.substr(log.find('\n', head) + 1));
  for (std::string text; std::getline(rest, text);) {
    std::smatch frame;
    EXPECT_TRUE(std::regex_match(text, frame, kFrame)) << "not a frame of the stack: " << text;
    frames.push_back(frame[1]);
  }
  return frames;
}

bool names(const std::vector<std::string>& frames, std::string_view function) {
  return std::any_of(frames.begin(), frames.end(), [&](const std::string& f) { return f.find(function) != f.npos; });
}

// A crash in the field is found from its log: the crashing thread's stack
// follows the crash line and names the function where the fault struck,
// whichever thread it struck on, and the fault still ends the process by its
// own signal (so the system makes a core dump where it is allowed to).
TEST(CrashHookDeathTest, AFaultLogsTheStackOfTheThreadItStruck) {
  struct Case {
    bool helper;
    void (*fault)();
    const char* function;
  };
  const Case cases[] = {
      {false, tavro_crash_hook_test_faults_on_the_main_thread, "tavro_crash_hook_test_faults_on_the_main_thread"},
      {true, tavro_crash_hook_test_faults_on_a_helper_thread, "tavro_crash_hook_test_faults_on_a_helper_thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper ? "on a helper thread" : "on the main thread");
    tavro::test::TempDir config;
    EXPECT_EXIT(
        {
          init_logging(config.path());
          alarm(10);
          if (c.helper)
            std::thread(c.fault).join();
          else
            c.fault();
        },
        ended_by_the_crash, "");
    std::string log = tavro::test::read_file(config / "logs/launcher.log");
    auto crash = log.find(" ERROR the launcher crashed: fatal signal 11 (Segmentation fault)\n");
    ASSERT_NE(crash, std::string::npos) << log;
    ASSERT_GT(log.find(" ERROR the crashing thread's stack:\n"), crash) << log;
    auto frames = logged_stack(log);
    EXPECT_TRUE(names(frames, c.function)) << log;
    if (c.helper) {
      EXPECT_FALSE(names(frames, "_ZNSt6thread4joinEv")) << "not the stack of the thread waiting for it\n" << log;
    }
    EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), "fatal signal 11 (Segmentation fault)");
  }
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
        std::thread(tavro_crash_hook_test_throws_on_a_helper_thread).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = tavro::test::read_file(config / "logs/launcher.log");
  EXPECT_NE(log.find("ERROR the launcher crashed: uncaught exception: escaped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("fatal signal"), std::string::npos) << "the abort that follows is the same crash";
  // The abort's stack is where the exception escaped from.
  EXPECT_TRUE(names(logged_stack(log), "tavro_crash_hook_test_throws_on_a_helper_thread")) << log;
  EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), "uncaught exception: escaped");
}

}  // namespace
}  // namespace tavro::core
