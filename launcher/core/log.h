// The launcher's one text log, "launcher.log" in the "logs" folder of the
// configuration folder. Writing never fails a caller: every file problem just
// leaves the log working as far as it can.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>

namespace tavro::core {

inline constexpr std::uint64_t kLogRotateAbove = 2 * 1024 * 1024;
// How long a crash waits for another thread's line before it writes its own
// beside it.
inline constexpr std::chrono::milliseconds kCrashWaitsForTheLog{2000};

// One log folder with its open file, the repeat folding and the rotation.
// The process has one (see init_logging); tests make their own.
class Logger {
 public:
  explicit Logger(std::filesystem::path dir, std::chrono::milliseconds crash_wait = kCrashWaitsForTheLog);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void line(std::string_view level, std::string_view message,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  const std::filesystem::path& dir() const { return dir_; }
  // "launcher.log" and the log folder, open since the start: the crash hook
  // writes through them without a descriptor of its own (there may be none
  // left). -1 when they couldn't be opened.
  int file() const { return fd_.load(); }
  int folder() const { return dir_fd_; }

  // Writes the crash line and the "crashed" marker. Safe to call from a
  // thread that already holds the log lock (the crash happened inside a
  // write) and beside a write that is stuck: the line then goes straight to
  // the file, past the lock and the repeat folding.
  void crash(std::string_view text);

 private:
  class Holding;
  bool lock_within(std::chrono::milliseconds wait);
  void rotate();  // caller holds the lock
  void write_locked(const std::string& text);
  void line_locked(const std::string& key, const std::string& built,
                   std::chrono::system_clock::time_point now);

  std::filesystem::path dir_;
  int dir_fd_ = -1;
  const std::chrono::milliseconds crash_wait_;
  std::mutex lock_;
  std::atomic<std::thread::id> owner_{};
  // "launcher.log", written under the lock; a crash writes past the lock, so
  // a rotation puts the new file under the same number (never a closed one).
  std::atomic<int> fd_{-1};
  std::string last_key_;
  std::uint64_t size_ = 0;
  std::uint32_t repeats_ = 0;
};

// The time stamp of a line: "YYYY-MM-DD HH:MM:SS" in UTC; times before 1970
// print as 1970-01-01 00:00:00.
std::string log_time(std::chrono::system_clock::time_point t);

// The whole line for a level and message, with its final line feed.
std::string format_log_line(std::chrono::system_clock::time_point t, std::string_view level,
                            std::string_view message);

// Starts the process-wide log in <config_dir>/logs, installs the crash hook and
// writes the first line. Only the first call has an effect.
void init_logging(const std::filesystem::path& config_dir);

void log_line(std::string_view level, std::string_view message);
void log_info_line(std::string_view message);
void log_warn_line(std::string_view message);
// ERROR line that also becomes the log upload's pending error report.
void log_error_line(std::string_view message);

std::optional<std::filesystem::path> log_dir();

// Receives the text of every log_error_line once the log upload exists.
void set_error_report_sink(std::function<void(const std::string&)> sink);

// Gives the calling thread an alternate stack for the crash hook's signal
// handler, unless it has one (a sanitizer's, a library's): a thread whose
// stack overflowed, or has little left, can't run the handler on it. The
// stack goes when the thread ends. The crash hook gives the thread that
// installs it one; the launcher's pthread_create gives every other thread one
// (launcher/thread_start.cpp).
void ensure_signal_stack();

// Logs a crash the process survives (a worker thread's uncaught failure):
// the ERROR line and the "crashed" marker, without ending the process.
void log_crash(std::string_view text);

// Logs the crash that ends the process next (an uncaught exception, a
// library's fatal error): the fatal signal that follows is the same crash
// and writes no second one.
void log_fatal_crash(std::string_view text);

// Runs `body`, turning an escaping exception into a logged crash. Every
// thread body of the launcher goes through it.
void guard_thread(std::string_view name, const std::function<void()>& body);

}  // namespace tavro::core
