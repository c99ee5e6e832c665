/*
 * Carries out the launcher's self-update behind two commands. Checking reads the community's info
 * and replies with an offer or null. Installing refuses early when a sync runs or this build can't
 * update itself, picks a signed file, and has install_build verify signature and version before
 * the file is requested. The download loop feeds the temporary file, the hash, the size limit and
 * the progress events from one buffer, and the swap follows once digest and magic match. A
 * process-wide flag admits one installation at a time, and the new launcher is started before this
 * one is asked to exit.
 */
#include "launcher/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include "common/text/text.h"
#include "launcher/core/app_state.h"
#include "launcher/core/log.h"
#include "launcher/core/version.h"
#include "launcher/platform/files.h"
#include "launcher/service/community_requests.h"
#include "launcher/service/http_client.h"
#include "launcher/service/rest.h"
#include "launcher/sync/hashing.h"
#include "launcher/update/restart.h"

namespace tavro::update {

namespace fs = std::filesystem;
using core::UiResult;

namespace {

// Keeps two installations apart for the life of the process.
std::atomic<bool> g_update_running{false};

// Reads errno, so call it directly after the failed system call, before another call can overwrite
// it.
Error system_error() { return Error(platform::os_error_text(errno)); }

// The whole value must be digits that fit 64 bits: "300" gives 300, while "300 ", "-1" or an
// overflowing number count as no length.
std::optional<std::uint64_t> declared_length(const service::OpenReply& reply) {
  auto value = reply.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

Error too_large(std::uint64_t limit) {
  return Error("the update is larger than " + std::to_string(limit / (1024 * 1024)) + " MB");
}

// The new build is as executable as the running one.
mode_t executable_mode(const fs::path& exe) {
  // The mask drops the file type bits, so 0100750 becomes 0750.
  struct stat st;
  if (::stat(exe.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0755;
}

// The first bytes of the written file.
Result<std::string> read_head(const fs::path& file, std::size_t n) {
  platform::UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.ok()) return system_error();
  std::string head(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // A read may return fewer bytes than asked, so the loop goes on from `got`; an interrupted
    // read is repeated, and zero means the file has ended.
    ssize_t r = ::read(f.get(), head.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (r == 0) return Error("the file ends before its first " + std::to_string(n) + " bytes");
    got += static_cast<std::size_t>(r);
  }
  return head;
}

// Downloads the file to `update`, flushed and checked against the signed
// digest and the platform's magic; the reply ends with this function.
Status download(const service::ApiClient& api, const LauncherFile& file, const fs::path& exe,
                const fs::path& update, const SignedRelease& release, core::AppHandle& app,
                const UpdateDeps& deps) {
  // Stopped at the size limit as it is written.
  service::HttpRequest request{.url = api.base_url + file.url, .reply_limit = service::kFileDownload};
  // No time-out of its own, but a download that receives nothing for a
  // minute has failed rather than hanging for ever.
  request.stall_limit = std::chrono::seconds(60);
  auto sent = api.http->send(std::move(request));
  // An error that is_out_of_files recognises goes out unchanged instead of being worded as an
  // unreachable community.
  if (!sent && service::is_out_of_files(sent.error())) return std::move(sent).error();
  if (!sent) return Error("couldn't reach " + api.base_url, sent.error());
  TAVRO_TRY(service::OpenReply reply, service::check_response(std::move(*sent), "the launcher update"));

  // The header wins over the listed size. Either is just an announcement, good for an early
  // refusal and the progress total; the loop below counts what really arrives.
  const std::uint64_t total = declared_length(reply).value_or(file.size);
  if (total > deps.size_limit) return too_large(deps.size_limit);

  auto opened = platform::open_temp_for_writing(update, O_TRUNC, 0600);
  if (!opened) return Error("can't write " + update.string(), opened.error());
  platform::UniqueFd out(*opened);
  // Unlike the mode given at opening, fchmod isn't narrowed by the umask, so the bits match the
  // running executable's exactly.
  if (::fchmod(out.get(), executable_mode(exe)) != 0) return system_error();

  sync::Sha256 digest;
  std::vector<char> buffer(kDownloadChunk, '\0');
  std::uint64_t written = 0;
  for (;;) {
    auto n = reply.read(buffer.data(), buffer.size());
    if (!n) return Error("downloading the update", n.error());
    if (*n == 0) break;
    written += *n;
    // Counted before writing, so the chunk that crosses the limit is dropped whole: with a limit
    // of 1048576 and 1000000 bytes on disk, a read of 100000 fails and the file stays at 1000000.
    if (written > deps.size_limit) return too_large(deps.size_limit);
    digest.update(std::string_view(buffer.data(), *n));
    TAVRO_CHECK(platform::write_all(out.get(), std::string_view(buffer.data(), *n)));
    auto progress = json::to_compact(UpdateProgress{written, total});
    if (progress) app.emit("update-progress", std::move(*progress));
  }
  // Flushed before the swap, since a crash after the rename could otherwise leave an executable
  // whose contents never reached the disk. Closing is checked too, as it can report a late write
  // error.
  if (::fsync(out.get()) != 0) return system_error();
  TAVRO_CHECK(out.close());

  // The hash covers the bytes as received, and the magic is read back from the file. A correctly
  // signed file can still be for another system, which the digest alone wouldn't show.
  if (digest.digest() != release.sha256) return Error("the download doesn't match the signed SHA-256");
  TAVRO_TRY(std::string head, read_head(update, deps.platform.magic.size()));
  if (head != deps.platform.magic) return Error("the download isn't a launcher for this system");
  return {};
}

// Steps from the request to the swap; the caller removes the update file
// when one fails.
Status download_and_swap(const service::ApiClient& api, const LauncherFile& file, const fs::path& exe,
                         const fs::path& update, const SignedRelease& release, core::AppHandle& app,
                         const UpdateDeps& deps) {
  TAVRO_CHECK(download(api, file, exe, update, release, app, deps));
  return swap_in_update(exe, update, deps.files);
}

}  // namespace

UpdateDeps real_update_deps() {
  UpdateDeps deps;
  deps.start_launcher = start_new_launcher;
  return deps;
}

Result<SemVer> install_build(const service::ApiClient& api, const LauncherFile& file, const fs::path& exe,
                             core::AppHandle& app, const UpdateDeps& deps) {
  // A second caller gets true back and leaves before `release_flag` exists, so it neither clears
  // the first run's flag nor reaches the removal of its update file.
  if (g_update_running.exchange(true)) return Error("an update is already running");
  struct Release {
    ~Release() { g_update_running = false; }
  } release_flag;

  const fs::path update = update_file_of(exe);
  const std::string release_file = deps.platform.release_file.value_or("");
  TAVRO_TRY(SignedRelease release, verify_update_signature(release_file, deps.release_key, file.signature.value_or("")));

  const std::string signed_version = to_string(release.version);
  // Every leading small v is dropped, then the texts must be equal: "v1.2.0" matches a signed
  // 1.2.0, "V1.2.0" and "1.2.0 " don't.
  std::string_view served = file.version;
  while (served.starts_with('v')) served.remove_prefix(1);
  if (served != signed_version)
    return Error("the signature is for version " + signed_version + " but the community serves " + file.version);
  // An old release keeps its valid signature, so this comparison is what prevents a downgrade.
  if (!is_newer_version(signed_version, core::kVersion))
    return Error("version " + signed_version + " isn't newer than this launcher (" + std::string(core::kVersion) + ")");

  // Removal is tried even when the file was never made; its result is ignored so that the first
  // error is the one reported.
  if (auto swapped = download_and_swap(api, file, exe, update, release, app, deps); !swapped) {
    (void)deps.files.remove(update);
    return std::move(swapped).error();
  }
  (void)update_uninstall_entry(exe, release.version, deps.open_uninstall_entry);
  // The new build is in place by now, so a failure to update the uninstall entry doesn't fail the
  // installation.
  return release.version;
}

UiResult<json::Out> check_update(core::AppState& state, const UpdateDeps& deps) {
  TAVRO_TRY(std::string address, core::require_community(state));
  TAVRO_TRY(auto http, state.shared_client());
  auto info = service::get_info(service::new_api_client(address, std::move(http), std::nullopt));
  if (!info) return core::ui_error(std::move(info).error());
  auto offer = available_update(address, info->launcher, core::kVersion, deps.platform);
  if (!offer) return json::Out(nullptr);
  // Without a key install_update would refuse, so the offer still goes out but with automatic
  // installation off.
  if (text::trim(deps.release_key).empty()) offer->auto_install = false;
  return json::write_value(*offer);
}

UiResult<json::Out> install_update(core::AppState& state, const UpdateDeps& deps) {
  if (state.syncing()) return core::ui_error_with_kind("error", "wait for the mod sync to finish first");
  // A build without a release key, or for a system whose releases it can't
  // install, leaves updating to the player.
  if (text::trim(deps.release_key).empty() || !deps.platform.release_file)
    return core::ui_error_with_kind("error", "this launcher can't update itself");
  TAVRO_TRY(std::string address, core::require_community(state));
  TAVRO_TRY(auto http, state.shared_client());
  service::ApiClient api = service::new_api_client(address, std::move(http), std::nullopt);
  auto info = service::get_info(api);
  if (!info) return core::ui_error(std::move(info).error());

  const LauncherFile* chosen = info->launcher ? installable_file(*info->launcher, *deps.platform.release_file) : nullptr;
  if (!chosen) return core::ui_error_with_kind("error", "the community doesn't serve a signed launcher");
  const LauncherFile file = *chosen;
  auto exe = deps.own_exe_path();
  if (!exe) return core::ui_error(std::move(exe).error());

  core::log_info_line("updating the launcher to " + file.version);
  auto installed = install_build(api, file, *exe, state.app(), deps);
  if (!installed) return core::ui_error(std::move(installed).error());
  // The executable is already replaced here. On failure this process keeps running, so the player
  // can read the error.
  if (auto started = deps.start_launcher(*exe); !started)
    return core::error_status("updated, but couldn't start the new launcher: " + started.error().to_string());
  state.app().exit(0);
  return json::Out(nullptr);
}

void register_update_commands(core::CommandTable& table, UpdateDeps deps) {
  // Both command bodies share this one constant copy, which lives as long as either of them.
  auto shared = std::make_shared<const UpdateDeps>(std::move(deps));
  table.set_body("check_update", [shared](core::AppState& state, const core::Args&) { return check_update(state, *shared); });
  table.set_body("install_update",
                 [shared](core::AppState& state, const core::Args&) { return install_update(state, *shared); });
}

}  // namespace tavro::update
