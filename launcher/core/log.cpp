#include "launcher/core/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>

#include "common/text/text.h"
#include "launcher/core/version.h"

namespace tavro::core {

namespace fs = std::filesystem;

std::string log_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  auto days = floor<std::chrono::days>(sys_seconds{seconds{secs}});
  year_month_day ymd{days};
  auto rest = secs - duration_cast<seconds>(days.time_since_epoch()).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

std::string format_log_line(std::chrono::system_clock::time_point t, std::string_view level,
                            std::string_view message) {
  std::string out = log_time(t);
  out += ' ';
  out += level;
  for (std::size_t n = level.size(); n < 5; ++n) out += ' ';
  out += ' ';
  for (char c : text::trim_end(message)) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

namespace {

// The crash paths below call only async-signal-safe functions: a fatal
// signal's handler uses them too.
void write_whole(int fd, const char* data, std::size_t n) {
  while (fd >= 0 && n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A descriptor kept for a crash that finds every other one taken (an abort
// at the limit on open files): given up, its number is free for the marker.
std::atomic<int> g_spare_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Keeps a spare descriptor, when none is kept and one can be had.
void keep_spare(int dir) {
  if (dir < 0 || g_spare_fd.load() >= 0) return;
  int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  int none = -1;
  if (fd >= 0 && !g_spare_fd.compare_exchange_strong(none, fd)) ::close(fd);
}

// Opens `name` in the folder `dir`; with every descriptor taken, gives up the
// spare and tries again (a spare is kept again once a descriptor is closed).
int open_in_folder(int dir, const char* name, int flags) {
  if (dir < 0) return -1;
  int fd = ::openat(dir, name, flags, 0644);
  if (fd < 0 && errno == EMFILE) {
    if (int spare = g_spare_fd.exchange(-1); spare >= 0) {
      ::close(spare);
      fd = ::openat(dir, name, flags, 0644);
    }
  }
  return fd;
}

// The "crashed" marker, holding the crash's text.
void write_marker(int dir, const char* text, std::size_t n) {
  int fd = open_in_folder(dir, "crashed", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    write_whole(fd, text, n);
    ::close(fd);
  }
  keep_spare(dir);
}

}  // namespace

// The log lock, with the holder's id beside it (a crash on the holding thread
// must not wait for itself), given up however the holder leaves.
class Logger::Holding {
 public:
  explicit Holding(Logger& log) : log_(log) {
    log_.lock_.lock();
    log_.owner_ = std::this_thread::get_id();
  }
  Holding(Logger& log, std::adopt_lock_t) : log_(log) { log_.owner_ = std::this_thread::get_id(); }
  ~Holding() {
    log_.owner_ = std::thread::id{};
    log_.lock_.unlock();
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  Logger& log_;
};

Logger::Logger(fs::path dir, std::chrono::milliseconds crash_wait) : dir_(std::move(dir)), crash_wait_(crash_wait) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  rotate();
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void Logger::rotate() {
  fs::path p = dir_ / "launcher.log";
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (!ec && size > kLogRotateAbove) fs::rename(p, dir_ / "launcher.1.log", ec);
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  // At the limit on open files the new file takes the spare's number, and a
  // spare is kept again with the number the old file frees.
  const bool had_spare = g_spare_fd.load() >= 0;
  int opened = dir_fd_ >= 0 ? open_in_folder(dir_fd_, "launcher.log", kFlags) : ::open(p.c_str(), kFlags, 0644);
  int old = fd_.load();
  // The new file takes the old one's number at once: a crash writing past the
  // lock meanwhile writes to the one or the other, never to a number closed or
  // handed to something else. When no new file can be opened, the old one
  // stays: its lines and a crash still land somewhere, and its size makes the
  // next line try again.
  if (opened >= 0 && old >= 0) {
    if (::dup3(opened, old, O_CLOEXEC) >= 0) {
      ::close(opened);
    } else {
      fd_ = opened;
      ::close(old);
    }
  } else if (opened >= 0) {
    fd_ = opened;
  }
  if (had_spare) keep_spare(dir_fd_);
  struct stat st{};
  size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void Logger::write_locked(const std::string& text) {
  if (size_ > kLogRotateAbove) rotate();
  int fd = fd_.load();
  if (fd < 0) return;
  // One write per line: no buffering, so a crash loses nothing already logged.
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n == static_cast<ssize_t>(text.size())) size_ += text.size();
}

void Logger::line_locked(const std::string& key, const std::string& built,
                         std::chrono::system_clock::time_point now) {
  if (key == last_key_) {
    ++repeats_;
    return;
  }
  if (repeats_ != 0) {
    std::string note = "(the line before came " + std::to_string(repeats_) + " more time" +
                       (repeats_ == 1 ? "" : "s") + ")";
    repeats_ = 0;
    write_locked(format_log_line(now, "INFO", note));
  }
  last_key_ = key;
  write_locked(built);
}

void Logger::line(std::string_view level, std::string_view message,
                  std::chrono::system_clock::time_point now) {
  std::string built = format_log_line(now, level, message);
  std::string key = std::string(level) + " " + std::string(message);
  Holding hold(*this);
  line_locked(key, built, now);
}

// Tries for the lock until `wait` has passed (a crash's own wait, so a plain
// lock asked again and again rather than a timed one).
bool Logger::lock_within(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!lock_.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Logger::crash(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  std::string message = "the launcher crashed: " + std::string(text);
  std::string built = format_log_line(now, "ERROR", message);
  std::string key = "ERROR " + message;
  // A crash inside a write on this same thread must not wait for itself; a
  // crash elsewhere waits a little for the writer. Without the lock the line
  // goes straight to the file: the repeat key and the size belong to the
  // holder, which may be half-way through changing them.
  if (owner_.load() != std::this_thread::get_id() && lock_within(crash_wait_)) {
    Holding hold(*this, std::adopt_lock);
    line_locked(key, built, now);
  } else {
    write_whole(fd_.load(), built.data(), built.size());
  }
  write_marker(dir_fd_, text.data(), text.size());
}

namespace {

std::mutex g_init_lock;
std::atomic<Logger*> g_log{nullptr};
std::mutex g_sink_lock;
std::function<void(const std::string&)> g_sink;
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_signals[NSIG];

// SIGTRAP is how GLib ends the process on a fatal error of GTK or WebKit.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// What the fatal-signal handler writes, prepared when the hook is installed:
// in a signal handler nothing may allocate, format through the C library or
// take a lock, since the crash may have struck inside any of them. It writes
// through the log's own descriptors, open since the start.
struct CrashTexts {
  char text[NSIG][64] = {};  // "fatal signal 11 (Segmentation fault)"
  std::size_t size[NSIG] = {};
};
CrashTexts g_crash_texts;
// Set once the crash that ends the process is written (an uncaught
// exception's abort is the same crash, not a second one).
std::atomic<bool> g_crash_written{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The thread whose crash ends the process, and whether that crash is all
// written. A thread that crashes meanwhile waits for it instead of ending
// the process with the first one's line still unwritten (two faults at
// once); should the first never finish (a log on a file system that
// stalls), the second ends the process after a while.
std::atomic<pid_t> g_crash_owner{0};
std::atomic<bool> g_crash_done{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);
constexpr long kSecondCrashWaitsSeconds = 10;

// Whether the calling thread writes the crash that ends the process: the
// first claims it (and keeps it for its own signal after an uncaught
// exception); any other waits for it to be written.
bool claim_fatal_crash() {
  const auto me = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t owner = 0;
  if (g_crash_owner.compare_exchange_strong(owner, me) || owner == me) return true;
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const timespec pause{0, 1'000'000};
  while (!g_crash_done.load()) {
    ::nanosleep(&pause, nullptr);
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= kSecondCrashWaitsSeconds) break;
  }
  return false;
}

// Appends the digits of `value`, zero-filled to `width`.
char* put_number(char* out, long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// The line's time stamp by arithmetic alone (the civil date of a day count).
char* put_time_stamp(char* out, long long secs) {
  if (secs < 0) secs = 0;
  long long days = secs / 86400, rest = secs % 86400;
  long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2);
  out = put_number(out, year, 4);
  *out++ = '-';
  out = put_number(out, month, 2);
  *out++ = '-';
  out = put_number(out, day, 2);
  *out++ = ' ';
  out = put_number(out, rest / 3600, 2);
  *out++ = ':';
  out = put_number(out, rest / 60 % 60, 2);
  *out++ = ':';
  return put_number(out, rest % 60, 2);
}

char* put_text(char* out, const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) *out++ = text[i];
  return out;
}

void prepare_crash_texts() {
  for (int sig : kFatalSignals) {
    // The description glibc gives untranslated, whatever the locale.
    const char* name = sigdescr_np(sig);
    int n = std::snprintf(g_crash_texts.text[sig], sizeof g_crash_texts.text[sig], "fatal signal %d (%s)", sig,
                          name ? name : "unknown");
    if (n > 0)
      g_crash_texts.size[sig] = std::min(static_cast<std::size_t>(n), sizeof g_crash_texts.text[sig] - 1);
  }
}

// The crashing thread's stack goes to the log a frame a line, each line in
// the log's own form and written at once. glibc names a frame only into a
// descriptor, so each name passes through this pipe, made with the hook.
int g_frame_pipe[2] = {-1, -1};
constexpr int kMaxFrames = 64;
// Set once a stack is written: the abort after an uncaught exception has the
// stack where it escaped, which the terminate hook could not write.
std::atomic<bool> g_stack_written{false};

void write_stack(int log_fd, long long secs) {
  static constexpr char kHead[] = " ERROR the crashing thread's stack:\n";
  static constexpr char kFrame[] = " ERROR   ";
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  char line[1024];
  char* end = put_time_stamp(line, secs);
  end = put_text(end, kHead, sizeof kHead - 1);
  write_whole(log_fd, line, static_cast<std::size_t>(end - line));
  if (g_frame_pipe[0] < 0) {
    ::backtrace_symbols_fd(frames, n, log_fd);
    return;
  }
  char* text = put_text(put_time_stamp(line, secs), kFrame, sizeof kFrame - 1);
  const std::size_t room = sizeof line - static_cast<std::size_t>(text - line) - 1;
  for (int i = 0; i < n; ++i) {
    ::backtrace_symbols_fd(&frames[i], 1, g_frame_pipe[1]);
    ssize_t got = ::read(g_frame_pipe[0], text, room);
    // A name longer than the line keeps its start; the rest is dropped.
    char spill[256];
    while (::read(g_frame_pipe[0], spill, sizeof spill) > 0) {
    }
    if (got <= 0) continue;
    end = text + got;
    if (end[-1] != '\n') *end++ = '\n';
    write_whole(log_fd, line, static_cast<std::size_t>(end - line));
  }
}

// The crash line, the marker and the stack of a fatal signal.
void write_fatal_signal(int sig) {
  const Logger* log = g_log.load();
  if (!log) return;
  std::size_t size = sig > 0 && sig < NSIG ? g_crash_texts.size[sig] : 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int fd = log->file();
  const bool opened = fd < 0;  // "launcher.log" couldn't be opened at the start: once more
  if (opened) fd = open_in_folder(log->folder(), "launcher.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  if (size > 0 && !g_crash_written.exchange(true)) {
    static constexpr char kMiddle[] = " ERROR the launcher crashed: ";
    char line[128];
    char* end = put_time_stamp(line, now.tv_sec);
    end = put_text(end, kMiddle, sizeof kMiddle - 1);
    end = put_text(end, g_crash_texts.text[sig], size);
    *end++ = '\n';
    write_whole(fd, line, static_cast<std::size_t>(end - line));
    write_marker(log->folder(), g_crash_texts.text[sig], size);
  }
  if (fd >= 0 && !g_stack_written.exchange(true)) write_stack(fd, now.tv_sec);
  if (opened && fd >= 0) ::close(fd);
}

// Runs on the thread's alternate stack. Only async-signal-safe calls:
// clock_gettime, nanosleep, openat, write, read, close, fcntl, sigaction,
// raise; and glibc's backtrace, whose first call (which loads the unwinder)
// was made when the hook was installed.
void on_fatal_signal(int sig) {
  int saved_errno = errno;
  if (claim_fatal_crash()) {
    write_fatal_signal(sig);
    g_crash_done = true;
  }
  // The platform's own handling runs next: restore it and raise again.
  errno = saved_errno;
  sigaction(sig, &g_previous_signals[sig], nullptr);
  raise(sig);
}

void on_terminate() {
  std::string text = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      text = "uncaught exception of unknown type";
    }
  }
  log_fatal_crash(text);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_crash_hook(const Logger& log) {
  prepare_crash_texts();
  ensure_signal_stack();
  keep_spare(log.folder());
  // The unwinder is loaded (and allocates) on the first call, so that call
  // is made here rather than in the handler.
  void* frame[1];
  ::backtrace(frame, 1);
  if (::pipe2(g_frame_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_frame_pipe[0] = g_frame_pipe[1] = -1;
  g_previous_terminate = std::set_terminate(on_terminate);
  // On the thread's alternate stack (a stack that overflowed has no room
  // for the handler), with every fatal signal held off while it runs: a
  // fault inside it ends the process at once rather than running it again.
  // Not reset on delivery: a second thread's fault then found the system's
  // handling in place and ended the process before the first had written.
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_ONSTACK;
  for (int sig : kFatalSignals) sigaction(sig, &sa, &g_previous_signals[sig]);
}

}  // namespace

void init_logging(const fs::path& config_dir) {
  {
    std::lock_guard guard(g_init_lock);
    if (g_log.load()) return;
    g_log = new Logger(config_dir / "logs");  // lives until the process ends
    install_crash_hook(*g_log.load());
  }
  log_info_line("Tavro Launcher " + std::string(kVersion) + " starting on " + std::string(kPlatform) +
                " " + std::string(kArch));
}

void log_line(std::string_view level, std::string_view message) {
  if (Logger* l = g_log.load()) l->line(level, message);
}

void log_info_line(std::string_view message) { log_line("INFO", message); }
void log_warn_line(std::string_view message) { log_line("WARN", message); }

void log_error_line(std::string_view message) {
  log_line("ERROR", message);
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard guard(g_sink_lock);
    sink = g_sink;
  }
  if (sink) sink(std::string(message));
}

std::optional<fs::path> log_dir() {
  if (Logger* l = g_log.load()) return l->dir();
  return std::nullopt;
}

void set_error_report_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard guard(g_sink_lock);
  g_sink = std::move(sink);
}

namespace {

// A thread's alternate signal stack, with a page that faults below it: a
// handler that overruns it ends the process rather than writing over
// whatever lies there.
class SignalStack {
 public:
  SignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const long least = ::sysconf(_SC_SIGSTKSZ);  // what the processor's state needs
    // The handler's own frames, the unwinder's and the system's signal frame.
    std::size_t size = kRoom + static_cast<std::size_t>(least > 0 ? least : SIGSTKSZ);
    size = (size + page - 1) / page * page;
    void* mapped = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                          -1, 0);
    if (mapped == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapped) + page;
    stack.ss_size = size;
    if (::mprotect(mapped, page, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(mapped, size + page);
      return;
    }
    mapped_ = mapped;
    length_ = size + page;
  }
  ~SignalStack() {
    if (!mapped_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapped_, length_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  static constexpr std::size_t kRoom = 64 * 1024;
  void* mapped_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace

void ensure_signal_stack() { thread_local SignalStack stack; }

void log_crash(std::string_view text) {
  if (Logger* l = g_log.load()) l->crash(text);
}

void log_fatal_crash(std::string_view text) {
  // Another thread's crash that ends the process is written first.
  if (claim_fatal_crash() && !g_crash_written.exchange(true)) log_crash(text);
}

void guard_thread(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_crash("thread '" + std::string(name) + "' failed: " + e.what());
  } catch (...) {
    log_crash("thread '" + std::string(name) + "' failed");
  }
}

}  // namespace tavro::core
