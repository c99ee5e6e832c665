// Sends the launcher's logs to the community's staff by itself: after a crash
// of the launcher, when Arma 3 has left new crash files, when the staff ask
// for them, and after an error was logged (at most one such upload every
// 600 s). Nothing is sent while no player is signed in, and nothing is asked
// of the player. What goes out is the tail of the launcher's two logs and, for
// the game's cases, the tail of one Arma 3 game log: no other file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "launcher/service/account_requests.h"

namespace tavro::core {

class AppState;
struct StartupHooks;

inline constexpr std::uint64_t kLauncherLogsBudget = 768 * 1024;
inline constexpr std::uint64_t kPreviousLogMinimum = 16 * 1024;
inline constexpr std::uint64_t kGameLogLimit = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kErrorUploadSpacing{600};

// The clock and the waits of the watcher. The real one sleeps; tests pass
// one that moves its time on without waiting.
class UploadClock {
 public:
  virtual ~UploadClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wall() = 0;
  virtual void sleep(std::chrono::seconds period) = 0;
  // Waits on `wake` (with `held` locked) for at most `limit`; a wake-up, the
  // time-out and a spurious wake-up all end it.
  virtual void wait(std::unique_lock<std::mutex>& held, std::condition_variable& wake,
                    std::chrono::seconds limit) = 0;
};

UploadClock& system_upload_clock();

// What other parts of the launcher hand the watcher: the first error logged
// since the last error upload, and the staff's request for logs that has not
// been answered yet. Either wakes the watcher when it becomes pending.
class UploadTriggers {
 public:
  struct Pending {
    std::optional<std::string> error;
    std::optional<std::string> request;
  };

  // Keeps the message unless an error is already pending.
  void note_error(std::string_view message);
  // Keeps the value unless the same value is already pending.
  void note_request(std::string_view value);
  // Waits on `clock` for at most `limit` while nothing is pending, then
  // copies what is pending.
  Pending wait_for_work(UploadClock& clock, std::chrono::seconds limit);
  void clear_error();
  // Clears the request only while it is still the one that was answered.
  void clear_request(const std::string& answered);

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  Pending pending_;
};

// The process's triggers, which log_error_line and the server list feed.
UploadTriggers& upload_triggers();
void note_error_report(std::string_view message);
void note_logs_request(std::string_view value);

// The file's last `limit` bytes as text (ill-formed UTF-8 replaced). When the
// file is longer, the partial first line is dropped and a line saying how
// many KB were left out comes first. Only a regular file is read.
Result<std::string> read_tail(const std::filesystem::path& path, std::uint64_t limit);

// "launcher.1.log" (when at least 16 KiB of the 768 KiB budget is left after
// "launcher.log" took what it needs) and "launcher.log"; empty without a log folder.
std::vector<service::LogFile> collect_launcher_logs(const std::optional<std::filesystem::path>& log_dir);

struct FolderEntry {
  std::filesystem::path path;
  std::chrono::system_clock::time_point written;
};
// The entries of `dir` whose names end in one of `extensions` (lower case,
// with the dot; names compared ASCII lower-cased), in the folder's order.
std::vector<FolderEntry> files_with_extensions(const std::filesystem::path& dir,
                                               const std::vector<std::string_view>& extensions);
// The ".mdmp" and ".bidmp" files written strictly after `since`, oldest first.
std::vector<std::filesystem::path> crash_dumps_since(const std::filesystem::path& arma_dir,
                                                     std::chrono::system_clock::time_point since);
// The newest ".rpt" written at most 60 s after the crash file.
std::optional<std::filesystem::path> rpt_for_dump(const std::filesystem::path& arma_dir,
                                                  const std::filesystem::path& dump);
// The newest ".rpt" of any age.
std::optional<std::filesystem::path> newest_rpt(const std::filesystem::path& arma_dir);

// The time in "arma-checked"; without a readable one, `now`, which is then recorded.
std::chrono::system_clock::time_point arma_checked_since(const std::optional<std::filesystem::path>& log_dir,
                                                         std::chrono::system_clock::time_point now);
void mark_arma_checked(const std::optional<std::filesystem::path>& log_dir, std::chrono::system_clock::time_point t);

// Sends one upload and logs how it went.
Status upload_logs(const service::ApiClient& api, const std::string& reason, std::string summary,
                   std::vector<service::LogFile> files);

// Where the watcher finds what it reads, and the signed-in player's client.
struct UploadSources {
  std::function<std::optional<std::filesystem::path>()> log_dir;
  // Arma 3's own folder in its Local AppData (on Linux, inside Arma's Proton
  // prefix), or none when it can't be found.
  std::function<std::optional<std::filesystem::path>()> arma_dir;
  // None while no player is signed in.
  std::function<std::optional<service::ApiClient>()> api;
};

class LogUploader {
 public:
  LogUploader(UploadSources sources, UploadClock& clock, UploadTriggers& triggers = upload_triggers());
  // One pass of the watcher, its closing sleep included.
  void pass();

 private:
  // Each gives false when an upload of its case failed.
  bool send_crash(const service::ApiClient& api, const std::optional<std::filesystem::path>& logs);
  bool send_arma_crash(const service::ApiClient& api, const std::optional<std::filesystem::path>& logs,
                       const std::optional<std::filesystem::path>& arma);
  bool send_request(const service::ApiClient& api, const std::optional<std::filesystem::path>& logs,
                    const std::optional<std::filesystem::path>& arma, const std::string& request);
  // False when the report failed or was held back.
  bool send_error(const service::ApiClient& api, const std::optional<std::filesystem::path>& logs,
                  const std::string& error);

  UploadSources sources_;
  UploadClock& clock_;
  UploadTriggers& triggers_;
  std::optional<std::chrono::steady_clock::time_point> last_error_upload_;
};

// The watcher thread's body: passes for as long as the process runs.
[[noreturn]] void logs_watcher(const std::shared_ptr<AppState>& state);

// Hands the watcher the logged errors and the staff's requests, and starts it
// with the other background threads.
void wire_log_upload(StartupHooks& hooks);

}  // namespace tavro::core
