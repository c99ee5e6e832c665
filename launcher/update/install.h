// The update commands: `check_update` asks the community whether it serves a
// newer launcher; `install_update` downloads the signed build beside the
// running executable, checks it, swaps it in, starts it and ends this one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/json/record.h"
#include "common/result.h"
#include "launcher/core/app_handle.h"
#include "launcher/core/dispatcher.h"
#include "launcher/core/errors.h"
#include "launcher/service/api_client.h"
#include "launcher/update/exe_swap.h"
#include "launcher/update/release.h"
#include "launcher/update/semver.h"
#include "launcher/update/signature.h"

namespace tavro::core {
class AppState;
}

namespace tavro::update {

// 300 MiB; a download of exactly this size is still taken.
inline constexpr std::uint64_t kUpdateSizeLimit = 300ull * 1024 * 1024;
inline constexpr std::size_t kDownloadChunk = 256 * 1024;

// What the update commands use of the system; tests replace any of it.
struct UpdateDeps {
  UpdatePlatform platform = this_platform();
  std::string release_key = std::string(built_in_release_key());
  std::function<Result<std::filesystem::path>()> own_exe_path = update::own_exe_path;
  UpdateFiles files = real_update_files();
  OpenUninstallEntry open_uninstall_entry = open_system_uninstall_entry;
  // Starts the new build while this process still runs.
  std::function<Status(const std::filesystem::path&)> start_launcher;
  std::uint64_t size_limit = kUpdateSizeLimit;
};
UpdateDeps real_update_deps();

// Payload of the "update-progress" event: bytes written, bytes expected.
struct UpdateProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
constexpr auto json_fields(const UpdateProgress*) {
  using namespace json;
  return fields(required("done", &UpdateProgress::done), required("total", &UpdateProgress::total));
}

// Verifies `file`'s signature, downloads it to "<exe>.update" while hashing
// it (an "update-progress" event per chunk), checks size, digest and magic,
// swaps it in and records the version in the uninstall entry. One run at a
// time in the process. Any failure after the signature check leaves the
// running executable as it was and no update file behind.
Result<SemVer> install_build(const service::ApiClient& api, const LauncherFile& file,
                             const std::filesystem::path& exe, core::AppHandle& app, const UpdateDeps& deps);

core::UiResult<json::Out> check_update(core::AppState& state, const UpdateDeps& deps);
// Replies null; after a success the shell is asked to end with exit code 0.
core::UiResult<json::Out> install_update(core::AppState& state, const UpdateDeps& deps);

void register_update_commands(core::CommandTable& table, UpdateDeps deps);

}  // namespace tavro::update
