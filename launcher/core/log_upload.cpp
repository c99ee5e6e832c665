/*
 * Gathers log tails and crash traces and sends them to the staff from one background thread that
 * runs passes in a loop. Other threads leave an error or a request in the shared UploadTriggers
 * under its lock, while launcher crash markers and game dumps are found by looking on disk during
 * a pass. A pass waits for work, needs a signed-in client, then tries the launcher crash, the game
 * crash, the request and the error in that order. A case's trigger, marker or recorded time is
 * cleared after upload_logs reports it done, so a failed case comes up again in a later pass.
 */
#include "launcher/core/log_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>

#include "common/text/text.h"
#include "launcher/core/app_state.h"
#include "launcher/core/log.h"
#include "launcher/core/setup.h"
#include "launcher/core/version.h"
#include "launcher/game/steam.h"
#include "launcher/platform/files.h"

namespace tavro::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// Serves both as the longest wait for a trigger and as the pause after a signed-out or failed
// pass. Crash markers and game dumps wake nobody, so this also sets how soon they are noticed.
constexpr auto kPassWait = 60s;

class SystemClock final : public UploadClock {
 public:
  // Steady time measures the spacing between error uploads, so setting the computer's clock can't
  // stretch or shorten it; wall time is needed where file times are compared.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  system_clock::time_point wall() override { return system_clock::now(); }
  void sleep(std::chrono::seconds period) override { std::this_thread::sleep_for(period); }
  // wait_for releases the lock while it waits, which is what lets note_error and note_request get
  // in and store their value.
  void wait(std::unique_lock<std::mutex>& held, std::condition_variable& wake, std::chrono::seconds limit) override {
    wake.wait_for(held, limit);
  }
};

std::string file_name(const fs::path& p) { return text::utf8_lossy(p.filename().native()); }

// File times count from the file clock's own epoch, so they are converted before being compared
// with wall-clock times.
system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// Reads errno, so call it straight after the failing system call, before anything else can
// overwrite it.
Result<std::string> os_failure(const fs::path& path) {
  return Error("reading " + text::utf8_lossy(path.native())).caused_by(platform::os_error_text(errno));
}

}  // namespace

UploadClock& system_upload_clock() {
  static SystemClock clock;
  return clock;
}

// ---- triggers

void UploadTriggers::note_error(std::string_view message) {
  std::lock_guard guard(lock_);
  // The first error stays until clear_error; later ones neither replace it nor wake the watcher.
  if (pending_.error) return;
  pending_.error = std::string(message);
  wake_.notify_all();
}

void UploadTriggers::note_request(std::string_view value) {
  std::lock_guard guard(lock_);
  // A different value replaces the one still pending, so the newest request is the one that gets
  // answered.
  if (pending_.request && *pending_.request == value) return;
  pending_.request = std::string(value);
  wake_.notify_all();
}

UploadTriggers::Pending UploadTriggers::wait_for_work(UploadClock& clock, std::chrono::seconds limit) {
  std::unique_lock held(lock_);
  // A plain check without a loop is enough: after a time-out or a spurious wake-up both fields may
  // be empty, and the pass still goes on to look for crash files. The result is a copy, so what is
  // pending stays so until a clear call.
  if (!pending_.error && !pending_.request) clock.wait(held, wake_, limit);
  return pending_;
}

void UploadTriggers::clear_error() {
  std::lock_guard guard(lock_);
  pending_.error.reset();
}

void UploadTriggers::clear_request(const std::string& answered) {
  std::lock_guard guard(lock_);
  // A request that arrived during the upload must survive: if "a" was answered while "b" came in,
  // the values differ and "b" stays pending.
  if (pending_.request == answered) pending_.request.reset();
}

UploadTriggers& upload_triggers() {
  static UploadTriggers triggers;
  return triggers;
}

void note_error_report(std::string_view message) { upload_triggers().note_error(message); }
void note_logs_request(std::string_view value) { upload_triggers().note_request(value); }

// ---- files

Result<std::string> read_tail(const fs::path& path, std::uint64_t limit) {
  // Not following a link and refusing anything but a regular file keeps the
  // upload to the files it names, and a pipe that happens to carry a log's
  // name can't hold the watcher forever.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.ok()) return os_failure(path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure(path);
  if (!S_ISREG(info.st_mode)) return Error("reading " + text::utf8_lossy(path.native())).caused_by("not a file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // With a limit of 4096 and a file of 10000 bytes, reading starts at 5904 and the note below says
  // 5 KB, since the division rounds down. A file within the limit is read from 0.
  const std::uint64_t start = size > limit ? size - limit : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min(limit, size)));
  std::size_t got = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from start + got until the
  // buffer is full, retrying when a signal interrupts it.
  while (got < bytes.size()) {
    ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(path);
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unread part of the buffer, which would otherwise end up in the text as zero
  // bytes.
  bytes.resize(got);
  std::string tail = text::utf8_lossy(bytes);
  if (size <= limit) return tail;
  // The cut can fall inside a line or even inside a UTF-8 character; dropping up to the first line
  // end removes both. A tail with no line end at all is kept whole.
  auto eol = tail.find('\n');
  if (eol != std::string::npos) tail.erase(0, eol + 1);
  return "[\u2026 the first " + std::to_string(start / 1024) + " KB were left out]\n" + tail;
}

std::vector<service::LogFile> collect_launcher_logs(const std::optional<fs::path>& log_dir) {
  if (!log_dir) return {};
  // An unreadable current log becomes an empty text and is still listed below, so a report with a
  // log folder has a launcher.log entry.
  std::string current = read_tail(*log_dir / "launcher.log", kLauncherLogsBudget).value_or({});
  // The left-out note and replaced bytes can make the text longer than the budget, and the
  // unsigned subtraction would then wrap round. A current log of 500 KiB leaves 268 KiB for the
  // previous one; one of 760 KiB leaves 8 KiB, too little, so the previous log is skipped.
  const std::uint64_t left = current.size() < kLauncherLogsBudget ? kLauncherLogsBudget - current.size() : 0;
  std::vector<service::LogFile> files;
  if (left > kPreviousLogMinimum) {
    if (auto previous = read_tail(*log_dir / "launcher.1.log", left))
      files.push_back({"launcher.1.log", std::move(*previous)});
  }
  files.push_back({"launcher.log", std::move(current)});
  return files;
}

std::vector<FolderEntry> files_with_extensions(const fs::path& dir, const std::vector<std::string_view>& extensions) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  // A folder that can't be opened gives an empty list, and an error midway ends the walk with the
  // entries found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::ascii_lower(it->path().filename().native());
    bool wanted = std::any_of(extensions.begin(), extensions.end(),
                              [&](std::string_view ext) { return name.ends_with(ext); });
    if (!wanted) continue;
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    // An entry whose time can't be read, such as one deleted during the walk, is skipped without
    // ending the walk.
    if (time_ec) continue;
    out.push_back({it->path(), to_system(written)});
  }
  return out;
}

std::vector<fs::path> crash_dumps_since(const fs::path& arma_dir, system_clock::time_point since) {
  auto dumps = files_with_extensions(arma_dir, {".mdmp", ".bidmp"});
  // A dump written exactly at `since` counts as already seen.
  std::erase_if(dumps, [&](const FolderEntry& e) { return e.written <= since; });
  std::stable_sort(dumps.begin(), dumps.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.written < b.written; });
  std::vector<fs::path> out;
  for (auto& e : dumps) out.push_back(std::move(e.path));
  return out;
}

namespace {

// The latest of the game logs written no later than `limit` (when given); on
// equal times the one the folder lists last.
std::optional<fs::path> latest_rpt(const fs::path& arma_dir, std::optional<system_clock::time_point> limit) {
  std::optional<FolderEntry> best;
  for (auto& e : files_with_extensions(arma_dir, {".rpt"})) {
    if (limit && e.written > *limit) continue;
    if (!best || e.written >= best->written) best = std::move(e);
  }
  if (!best) return std::nullopt;
  return best->path;
}

}  // namespace

std::optional<fs::path> rpt_for_dump(const fs::path& arma_dir, const fs::path& dump) {
  std::error_code ec;
  auto written = fs::last_write_time(dump, ec);
  if (ec) return std::nullopt;
  // For a dump written at 12:00:00, a game log last written up to 12:01:00 qualifies; one from a
  // later session doesn't.
  return latest_rpt(arma_dir, to_system(written) + 60s);
}

std::optional<fs::path> newest_rpt(const fs::path& arma_dir) { return latest_rpt(arma_dir, std::nullopt); }

namespace {

std::optional<system_clock::time_point> read_checked_time(const fs::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes) return std::nullopt;
  std::string_view digits = text::trim(*bytes);
  // from_chars accepts no leading plus sign, so it is taken off first. The whole trimmed text must
  // then be digits: "12x", "-5" and an empty file all read as no time.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Beyond what the clock can hold the number means nothing; it reads as unreadable.
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  if (secs > static_cast<std::uint64_t>(kMax)) return std::nullopt;
  return system_clock::time_point{} + std::chrono::seconds(secs);
}

}  // namespace

system_clock::time_point arma_checked_since(const std::optional<fs::path>& log_dir, system_clock::time_point now) {
  // Without a log folder nothing can be remembered, so `now` is the limit and older dumps are
  // passed over.
  if (!log_dir) return now;
  if (auto t = read_checked_time(*log_dir / "arma-checked")) return *t;
  // Crash files from before the first check on this computer are never reported.
  mark_arma_checked(log_dir, now);
  return now;
}

void mark_arma_checked(const std::optional<fs::path>& log_dir, system_clock::time_point t) {
  if (!log_dir || t < system_clock::time_point{}) return;
  // Rounding down keeps a dump written later in the same second new: a check at 100.7 s stores
  // 100, and a dump from 100.9 s is still after it.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::ofstream out(*log_dir / "arma-checked", std::ios::binary | std::ios::trunc);
  out << secs;
}

// ---- sending

Status upload_logs(const service::ApiClient& api, const std::string& reason, std::string summary,
                   std::vector<service::LogFile> files) {
  service::LogReport report{reason, std::move(summary), std::string(kPlatform), std::move(files)};
  auto answer = service::post_logs(api, report);
  if (!answer) {
    // Cut short by a sign-out, the logs wait for the next sign-in unsaid.
    if (!answer.error().is(Marker::cancelled))
      log_warn_line("couldn't send the logs (" + reason + "): " + answer.error().to_string());
    return std::move(answer).error();
  }
  if (answer->status == 413 || answer->status == 429) {
    // Final: the same logs would be refused again, so the case counts as done.
    std::string detail = answer->detail.empty() ? "" : " " + answer->detail;
    log_warn_line("the community didn't take the logs (" + reason + "): HTTP " + std::to_string(answer->status) +
                  detail);
    return {};
  }
  log_info_line("sent the logs to the community's staff (" + reason + ")");
  return {};
}

LogUploader::LogUploader(UploadSources sources, UploadClock& clock, UploadTriggers& triggers)
    : sources_(std::move(sources)), clock_(clock), triggers_(triggers) {}

void LogUploader::pass() {
  const UploadTriggers::Pending pending = triggers_.wait_for_work(clock_, kPassWait);
  const std::optional<service::ApiClient> api = sources_.api();
  if (!api) {
    // Whatever is pending waits for a signed-in player.
    clock_.sleep(kPassWait);
    return;
  }
  const auto logs = sources_.log_dir();
  bool all_sent = send_crash(*api, logs);
  const auto arma = sources_.arma_dir();
  // The call stands left of && so that an earlier failure can't skip it; the same holds for the
  // two cases below.
  all_sent = send_arma_crash(*api, logs, arma) && all_sent;
  if (pending.request) all_sent = send_request(*api, logs, arma, *pending.request) && all_sent;
  if (pending.error) all_sent = send_error(*api, logs, *pending.error) && all_sent;
  // A failed case leaves its trigger or file in place, and this pause keeps the next pass from
  // retrying at once.
  if (!all_sent) clock_.sleep(kPassWait);
}

bool LogUploader::send_crash(const service::ApiClient& api, const std::optional<fs::path>& logs) {
  if (!logs) return true;
  const fs::path marker = *logs / "crashed";
  auto text = platform::read_file(marker);
  // A marker that isn't text is never sent (and so never removed).
  if (!text || !text::is_utf8(*text)) return true;
  if (!upload_logs(api, "crash", std::move(*text), collect_launcher_logs(logs))) return false;
  std::error_code ec;
  // Removed after the upload succeeded, so a launcher that ends midway still finds the marker at
  // its next start.
  fs::remove(marker, ec);
  return true;
}

bool LogUploader::send_arma_crash(const service::ApiClient& api, const std::optional<fs::path>& logs,
                                  const std::optional<fs::path>& arma) {
  if (!arma) return true;
  // Taken before the folder is listed: a dump written during the listing or the upload is later
  // than this time and is left for the next pass.
  const auto checked_at = clock_.wall();
  const auto dumps = crash_dumps_since(*arma, arma_checked_since(logs, checked_at));
  if (dumps.empty()) {
    mark_arma_checked(logs, checked_at);
    return true;
  }
  auto files = collect_launcher_logs(logs);
  // The dumps come oldest first, so the last one is the newest; its name goes into the summary and
  // its time picks the game log.
  const std::string newest = file_name(dumps.back());
  if (auto rpt = rpt_for_dump(*arma, dumps.back())) {
    if (auto tail = read_tail(*rpt, kGameLogLimit)) files.push_back({file_name(*rpt), std::move(*tail)});
  }
  std::string summary = dumps.size() == 1 ? "Arma 3 crashed (" + newest + ")"
                                          : "Arma 3 crashed " + std::to_string(dumps.size()) +
                                                " times, the last one " + newest;
  log_line("ERROR", summary);  // the upload below is the report; this line makes none
  if (!upload_logs(api, "arma_crash", std::move(summary), std::move(files))) return false;
  // Reached after a successful upload; until then the old time stands and the same dumps are found
  // again.
  mark_arma_checked(logs, checked_at);
  return true;
}

bool LogUploader::send_request(const service::ApiClient& api, const std::optional<fs::path>& logs,
                               const std::optional<fs::path>& arma, const std::string& request) {
  auto files = collect_launcher_logs(logs);
  if (arma) {
    if (auto rpt = newest_rpt(*arma)) {
      if (auto tail = read_tail(*rpt, kGameLogLimit)) files.push_back({file_name(*rpt), std::move(*tail)});
    }
  }
  if (!upload_logs(api, "requested", "staff asked for the logs", std::move(files))) return false;
  triggers_.clear_request(request);
  return true;
}

bool LogUploader::send_error(const service::ApiClient& api, const std::optional<fs::path>& logs,
                             const std::string& error) {
  // Held back, the error stays pending and false makes the pass sleep. With an upload at 0 s, a
  // pass at 300 s is refused and one at 600 s goes through.
  if (last_error_upload_ && clock_.now() - *last_error_upload_ < kErrorUploadSpacing) return false;
  // The lines logged right after the error belong in the tail.
  clock_.sleep(3s);
  if (!upload_logs(api, "error", error, collect_launcher_logs(logs))) return false;
  // Set on success alone, so a failed upload doesn't start the 600 s spacing and can be retried in
  // the next pass.
  last_error_upload_ = clock_.now();
  triggers_.clear_error();
  return true;
}

// ---- the thread

void logs_watcher(const std::shared_ptr<AppState>& state) {
  UploadSources sources;
  sources.log_dir = [] { return log_dir(); };
  // Reads the settings at each call, so a changed game path takes effect in the next pass. The
  // captured pointer keeps the state alive as long as the uploader.
  sources.arma_dir = [state]() -> std::optional<fs::path> {
    auto local = game::known_folder(game::KnownFolder::local_app_data, state->current_settings().arma_exe);
    if (!local) return std::nullopt;
    return *local / "Arma 3";
  };
  sources.api = [state]() -> std::optional<service::ApiClient> {
    auto api = signed_in_api(*state);
    if (!api) return std::nullopt;
    return std::move(*api);
  };
  UploadClock& clock = system_upload_clock();
  // Lives outside the loop so that the time of the last error upload carries over from pass to
  // pass, even past one that threw.
  LogUploader uploader(std::move(sources), clock);
  for (;;) {
    bool finished = false;
    guard_thread("log upload", [&] {
      uploader.pass();
      finished = true;
    });
    // A pass that failed unexpectedly has been logged as a crash; the next
    // one comes after the usual pause instead of at once.
    if (!finished) clock.sleep(kPassWait);
  }
}

void wire_log_upload(StartupHooks& hooks) {
  // log_error_line calls this on the thread that logs, so it does no more than store the message;
  // the upload itself runs on the watcher's thread.
  set_error_report_sink([](const std::string& message) { note_error_report(message); });
  hooks.deps.note_logs_request = [](const std::string& value) { note_logs_request(value); };
  // Stores the thread's body without starting it; the watcher runs once the startup code calls
  // this hook.
  hooks.logs_watcher = [](const std::shared_ptr<AppState>& state) { logs_watcher(state); };
}

}  // namespace tavro::core
