// The crash hook's fatal-signal path runs in a signal handler: a crash inside
// the allocator (or anywhere that holds a lock) must still end the process
// with its line in the log and the "crashed" marker. This program replaces
// operator new so that a crash can be staged with the allocator "locked".
#include <alloca.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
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
// abort() found at run time and a write after it, so the compiler can't make
// the call the function's last instruction or a jump (the logged stack would
// then name some other function, or none).
volatile int g_after_abort = 0;
[[gnu::noinline]] void tavro_crash_hook_test_aborts() {
  reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "abort"))();
  g_after_abort = 1;
}
[[gnu::noinline]] void tavro_crash_hook_test_faults_at_once_first() { *g_nowhere = 3; }
[[gnu::noinline]] void tavro_crash_hook_test_faults_at_once_second() { *g_nowhere = 4; }

// Recursion without end that the compiler can't see as such.
volatile bool g_deeper = true;
[[gnu::noinline]] int tavro_crash_hook_test_overflows_its_stack(int depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (g_deeper) return tavro_crash_hook_test_overflows_its_stack(depth + 1) + frame[0];
  return frame[0];
}

// Faults with at most `left` bytes of the thread's stack left above its
// guard page.
[[gnu::noinline]] void tavro_crash_hook_test_faults_with_little_stack(std::size_t left) {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  auto room = static_cast<std::size_t>(static_cast<char*>(__builtin_frame_address(0)) - static_cast<char*>(low));
  volatile char* taken = static_cast<volatile char*>(alloca(room - left));
  taken[0] = 1;
  tavro_crash_hook_test_faults_on_a_helper_thread();
  taken[1] = 2;
}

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

// Whether the thread runs a signal handler for `sig` now (the signal is held
// off while it does), as the system tells it.
bool in_handler(pid_t tid, int sig) {
  if (tid == 0) return false;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

void wait_for(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The read end of the log when the log is a pipe (made by the test, kept
// open in the crashing process too).
int g_log_pipe = -1;

// Two threads fault at once. The log is a pipe filled to the brim (a log on a
// file system that stalls), so the handler that writes the crash waits in its
// write; the second thread faults once the first's handler runs, and the pipe
// is read only once the second's handler runs too.
void two_threads_fault_at_once() {
  int writer = ::open((tavro::test::test_root() / "two/logs/launcher.log").c_str(), O_WRONLY | O_NONBLOCK);
  const std::string bytes(4096, '.');
  for (std::size_t chunk = bytes.size(); chunk > 0; chunk /= 2)
    while (::write(writer, bytes.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
  ::close(writer);
  int queued = 0;
  ::ioctl(g_log_pipe, FIONREAD, &queued);
  std::atomic<pid_t> first{0}, second{0};
  std::thread([&] {
    first = ::gettid();
    tavro_crash_hook_test_faults_at_once_first();
  }).detach();
  std::thread([&] {
    second = ::gettid();
    wait_for([&] { return in_handler(first, SIGSEGV); });
    tavro_crash_hook_test_faults_at_once_second();
  }).detach();
  wait_for([&] { return in_handler(second, SIGSEGV); });
  char buf[4096];
  for (int read = 0; read < queued;) {
    ssize_t n = ::read(g_log_pipe, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(queued - read)));
    if (n > 0) read += static_cast<int>(n);
  }
  pause();  // the first fault's handler ends the process
}

// Leaves no descriptor free: the limit lowered, the rest taken.
void take_every_descriptor() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  setrlimit(RLIMIT_NOFILE, &limit);
  while (::open("/dev/null", O_RDONLY) >= 0) {
  }
}

// Every crash writes its line and the "crashed" marker, whatever stack it
// struck on or had left, however many threads crashed with it, and whether
// or not a descriptor was free.
TEST(CrashHookDeathTest, EveryCrashIsLogged) {
  struct Crash {
    const char* name;
    std::function<void()> crash;  // in the crashing process, the log started
    int signal;
    std::string text;      // of the line and the marker
    const char* function;  // the logged stack names it
    bool log_is_a_pipe = false;
  };
  const std::string kFault = "fatal signal 11 (Segmentation fault)";
  const Crash crashes[] = {
      {"the main thread's stack overflows",
       [] {
         rlimit limit{};
         getrlimit(RLIMIT_STACK, &limit);
         limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
         setrlimit(RLIMIT_STACK, &limit);
         tavro_crash_hook_test_overflows_its_stack(0);
       },
       SIGSEGV, kFault, "tavro_crash_hook_test_overflows_its_stack"},
      {"another thread's stack overflows", [] { std::thread([] { tavro_crash_hook_test_overflows_its_stack(0); }).join(); },
       SIGSEGV, kFault, "tavro_crash_hook_test_overflows_its_stack"},
      {"a library's thread's stack overflows",
       [] {
         g_thread_join(g_thread_new("deep", [](gpointer) -> gpointer {
           tavro_crash_hook_test_overflows_its_stack(0);
           return nullptr;
         }, nullptr));
       },
       SIGSEGV, kFault, "tavro_crash_hook_test_overflows_its_stack"},
      // (With so little left, even the call to the faulting function may be
      // what faults, in the dynamic linker's lazy binding.)
      {"a fault with 4 KiB of stack left", [] { std::thread(tavro_crash_hook_test_faults_with_little_stack, 4096).join(); },
       SIGSEGV, kFault, "tavro_crash_hook_test_faults_with_little_stack"},
      {"a fault with 512 bytes of stack left", [] { std::thread(tavro_crash_hook_test_faults_with_little_stack, 512).join(); },
       SIGSEGV, kFault, "tavro_crash_hook_test_faults_with_little_stack"},
      // Either thread's crash may be the one written, with its stack.
      {"two threads fault at once", two_threads_fault_at_once, SIGSEGV, kFault, "tavro_crash_hook_test_faults_at_once_", true},
      {"an abort with no descriptor free",
       [] {
         take_every_descriptor();
         tavro_crash_hook_test_aborts();
       },
       SIGABRT, "fatal signal 6 (Aborted)", "tavro_crash_hook_test_aborts"},
      {"an uncaught exception with no descriptor free",
       [] {
         take_every_descriptor();
         std::thread(tavro_crash_hook_test_throws_on_a_helper_thread).join();
       },
       SIGABRT, "uncaught exception: escaped", "tavro_crash_hook_test_throws_on_a_helper_thread"},
  };
  for (const Crash& c : crashes) {
    SCOPED_TRACE(c.name);
    fs::path config = tavro::test::test_root() / (c.log_is_a_pipe ? "two" : "one");
    fs::remove_all(config);
    fs::create_directories(config / "logs");
    if (c.log_is_a_pipe) {
      ASSERT_EQ(::mkfifo((config / "logs/launcher.log").c_str(), 0600), 0);
      g_log_pipe = ::open((config / "logs/launcher.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    EXPECT_EXIT(
        {
          init_logging(config);
          alarm(20);  // a hang ends the child with SIGALRM instead
          c.crash();
        },
        [&](int status) {
#if defined(__SANITIZE_ADDRESS__)
          return !(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#else
          return WIFSIGNALED(status) && WTERMSIG(status) == c.signal;
#endif
        },
        "");
    std::string log;
    if (c.log_is_a_pipe) {
      char buf[65536];
      for (ssize_t n; (n = ::read(g_log_pipe, buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
      ::close(g_log_pipe);
    } else {
      log = tavro::test::read_file(config / "logs/launcher.log");
    }
    auto line = log.find(" ERROR the launcher crashed: " + c.text + "\n");
    EXPECT_NE(line, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find(" ERROR the launcher crashed: ", line + 1), std::string::npos) << "one crash, one line";
    EXPECT_TRUE(names(logged_stack(log), c.function)) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(tavro::test::read_file(config / "logs/crashed"), c.text);
  }
}

// At the limit on open files the log still moves on to a new file when it
// is due to: the descriptor kept for a crash is lent, and kept again.
TEST(CrashHookDeathTest, TheLogRotatesWithNoDescriptorFree) {
  fs::path config = tavro::test::test_root() / "full";
  fs::remove_all(config);
  fs::create_directories(config / "logs");
  std::ofstream(config / "logs/launcher.log") << std::string(kLogRotateAbove, 'x');
  EXPECT_EXIT(
      {
        init_logging(config);  // its first line takes the file past the size
        take_every_descriptor();
        log_info_line("the next file");
        std::raise(SIGSEGV);  // and a crash after it is still written
      },
      ended_by_the_crash, "");
  std::string kept = tavro::test::read_file(config / "logs/launcher.1.log");
  EXPECT_EQ(kept.size(), kLogRotateAbove + 72) << "the first line went to the old file";
  EXPECT_TRUE(kept.ends_with(" starting on linux x86_64\n")) << kept.substr(kLogRotateAbove);
  std::string log = tavro::test::read_file(config / "logs/launcher.log");
  EXPECT_EQ(log.substr(19, 21), " INFO  the next file\n") << log;
  EXPECT_NE(log.find(" ERROR the launcher crashed: fatal signal 11 (Segmentation fault)\n"), std::string::npos) << log;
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
