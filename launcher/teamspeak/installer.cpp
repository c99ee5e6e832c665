/*
 * Fetches an installer over HTTP, accepts it only when its SHA-256 matches, and runs it under
 * Proton to its end. install_teamspeak drives the path: local_data_dir picks the folder,
 * download_teamspeak gives a verified file, either found on disk or brought by fetch, and
 * game::proton_start turns it into a program, arguments and environment. The bytes are hashed as
 * they are written to a ".part" file, which takes the final name only once the digest matches. One
 * process-wide mutex is held from the look at the existing file to the rename, so concurrent
 * callers take turns.
 */
#include "launcher/teamspeak/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/core/setup.h"
#include "launcher/platform/files.h"
#include "launcher/platform/process.h"
#include "launcher/service/http_client.h"
#include "launcher/sync/hashing.h"

namespace tavro::teamspeak {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::uint64_t kProgressStep = 1024 * 1024;

bool same_digest(const std::string& actual, const std::string& expected) {
  return text::ascii_lower(actual) == text::ascii_lower(expected);
}

// Whether `file` is already the verified download, hashed as it is read
// rather than held in memory whole.
bool holds_digest(const fs::path& file, const std::string& expected) {
  if (!platform::is_existing_file(file)) return false;  // a pipe would never end
  static const std::atomic<bool> kNeverCancelled{false};
  auto digest = sync::sha256_file(file, kNeverCancelled);
  return digest && same_digest(*digest, expected);
}

// Downloads run one at a time, so two never write the same partial file; a
// second one then finds the first's verified file.
std::mutex& download_lock() {
  static std::mutex lock;
  return lock;
}

Result<fs::path> fetch(const std::string& url, const std::string& expected, const fs::path& folder,
                       const fs::path& target, const DownloadProgress& progress, const DownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error(platform::os_error_text(ec.value()));

  TAVRO_TRY(auto http, service::HttpClient::create());
  service::HttpRequest request{.url = url, .reply_limit = service::ReplyLimit::streamed()};
  request.stall_limit = options.stall_limit;
  TAVRO_TRY(service::OpenReply reply, http->send(std::move(request)));
  if (reply.status() >= 400 && reply.status() <= 599)
    return Error("downloading TeamSpeak", Error("HTTP status " + std::to_string(reply.status()) + " for " + url));
  std::uint64_t total = 0;
  // strtoull gives 0 for a header without digits, which then counts as no declared length, and its
  // largest value on overflow, which is over any smaller limit.
  if (auto length = reply.header("Content-Length")) total = std::strtoull(length->c_str(), nullptr, 10);
  const std::uint64_t limit = options.size_limit;
  const std::string too_large =
      "the TeamSpeak download is larger than " +
      (limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MB" : std::to_string(limit) + " bytes") +
      ", which the TeamSpeak 3 installer never is; try again later";
  if (total > limit) return Error(too_large);

  fs::path part = target;
  part += ".part";
  // Never written through a link that stands at the partial file's place.
  TAVRO_TRY(int opened, platform::open_temp_for_writing(part, O_TRUNC));
  platform::UniqueFd out(opened);
  // Run in a lambda so that an early return, also one inside the TAVRO macros, ends only this step
  // and still reaches the removal of the partial file below.
  auto placed = [&]() -> Result<fs::path> {
    sync::Sha256 digest;
    std::string buf(kReadSize, '\0');
    std::uint64_t done = 0;
    for (;;) {
      TAVRO_TRY(std::size_t n, reply.read(buf.data(), buf.size()));
      if (n == 0) break;
      // Compared with the room left, before the write, so nothing past the limit reaches the disk
      // and the subtraction can't wrap: done never exceeds limit. With a limit of 1048576 and
      // 1000000 done, a piece of 65536 is refused, as only 48576 fit.
      if (n > limit - done) return Error(too_large);
      const std::string_view piece(buf.data(), n);
      TAVRO_CHECK(platform::write_all(out.get(), piece));
      digest.update(piece);
      done += n;
      if (progress) progress(done, total);
    }
    // Flushed before the rename, so that the final name isn't given to data the disk doesn't hold
    // yet.
    if (::fsync(out.get()) != 0) return Error(platform::os_error_text(errno));
    TAVRO_CHECK(out.close());

    if (!same_digest(digest.digest(), expected))
      return Error("the TeamSpeak download was corrupted (checksum mismatch); try again");
    if (fs::exists(target, ec)) {
      // remove fails on a folder that holds anything, which ends the download here with that
      // folder kept.
      fs::remove(target, ec);
      if (ec) return Error(platform::os_error_text(ec.value()));
    }
    fs::rename(part, target, ec);
    if (ec) return Error(platform::os_error_text(ec.value()));
    return target;
  }();
  // A partial file is never resumed (the next run empties it): whatever
  // failed once it was made, it goes.
  if (!placed) {
    out = platform::UniqueFd();
    fs::remove(part, ec);
  }
  return placed;
}

}  // namespace

// The address and the digest belong together: a new address needs the new file's digest, or its
// download fails the check.
InstallerSource vendor_installer() {
  return {"https://files.teamspeak-services.com/releases/client/3.6.2/TeamSpeak3-Client-win64-3.6.2.exe",
          "eab9e0c1a7134643e5f7116b7e0e58faffb20d6db528f8b333d2c2b5d1ab68ae"};
}

Result<fs::path> download_teamspeak(const std::string& url, const std::string& expected, const fs::path& folder,
                                    const DownloadProgress& progress, const DownloadOptions& options) {
  std::lock_guard serial(download_lock());
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole address is the name;
  // an address that ends in a slash leaves the name empty.
  std::string name = url.substr(url.rfind('/') + 1);
  if (name.empty()) name = "download";
  fs::path target = folder / name;
  if (holds_digest(target, expected)) return target;
  return fetch(url, expected, folder, target, progress, options);
}

void ProgressEvents::operator()(std::uint64_t done, std::uint64_t total) {
  // Both counts are unsigned, so done must not fall below last_. Steps count from the last event
  // sent, not from whole MiB: after one at 1100000 the next comes at 2148576 or later, unless done
  // reaches total first.
  if (done != total && done - last_ < kProgressStep) return;
  last_ = done;
  app_.emit("teamspeak-progress", "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}");
}

Result<fs::path> local_data_dir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && fs::path(d).is_absolute())
    return fs::path(d) / core::kAppIdentifier;
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local/share" / core::kAppIdentifier;
  return Error("couldn't find the launcher's local data folder (neither XDG_DATA_HOME nor HOME is set)");
}

core::UiResult<std::monostate> install_teamspeak(core::AppState& state, const InstallerSource& source,
                                                 const game::Host& host, const DownloadOptions& options) {
  auto data = local_data_dir();
  if (!data) return core::error_status(data.error().to_string());
  ProgressEvents events(state.app());
  auto installer = download_teamspeak(source.url, source.sha256, *data / "downloads", std::ref(events), options);
  if (!installer) return core::ui_error(std::move(installer).error());

  // Read after the download, which can take long, so Proton is looked up with the settings as they
  // are by then.
  auto settings = state.current_settings();
  auto start = game::proton_start(game::find_proton_setup(settings, host), *installer, {}, false);
  if (!start) return core::error_status("couldn't start the installer: " + start.error().to_string());
  core::log_info_line("running the TeamSpeak 3 installer in Arma's Proton prefix: " + installer->string());
  platform::SpawnOptions spawn;
  spawn.cwd = installer->parent_path();
  spawn.env = start->env;
  auto ended = platform::run_to_end(start->program, start->args, spawn);
  if (!ended) return core::error_status("couldn't start the installer: " + ended.error().to_string());
  // A cancelled installer must not read as an installed TeamSpeak.
  if (*ended != 0)
    return core::error_status("the TeamSpeak 3 installer ended without installing (exit status " +
                              std::to_string(*ended) + ")");
  return std::monostate{};
}

}  // namespace tavro::teamspeak
