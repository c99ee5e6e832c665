// Installing the TeamSpeak 3 client: the vendor's Windows installer is
// downloaded into the launcher's local data folder, checked against the
// digest built into the launcher, and run under Proton in Arma 3's prefix,
// where the radio mods' Windows plugins can be loaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "common/result.h"
#include "launcher/core/app_state.h"
#include "launcher/game/proton.h"

namespace tavro::teamspeak {

// Where the installer comes from and the SHA-256 it must have.
struct InstallerSource {
  std::string url;
  std::string sha256;  // 64 hex digits, letter case ignored
  bool operator==(const InstallerSource&) const = default;
};

// The TeamSpeak 3 client 3.6.2, 64-bit, from the vendor's download server.
InstallerSource vendor_installer();

// Called after every read of the body: bytes written so far, and the length
// the server declared (0 when it declared none).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Far more than the TeamSpeak 3 installer's size: a download that grows
// past this is no installer and would only fill the disk.
inline constexpr std::uint64_t kInstallerSizeLimit = std::uint64_t{512} << 20;

struct DownloadOptions {
  // A transfer that receives nothing for this long fails.
  std::chrono::seconds stall_limit{60};
  // The most the download may bring, declared or received.
  std::uint64_t size_limit = kInstallerSizeLimit;
};

// Downloads `url` into `folder` under the address's last segment, through
// the file with ".part" appended, and gives the verified file. A file of
// that name whose digest already matches is reused without a request. A
// download that fails once the partial file is made (a broken or stalled
// transfer, a full disk, a digest that differs, one past the size limit)
// removes it; a target is replaced only by a verified download.
// Downloads in the process run one at a time.
Result<std::filesystem::path> download_teamspeak(const std::string& url, const std::string& expected,
                                                 const std::filesystem::path& folder, const DownloadProgress& progress,
                                                 const DownloadOptions& options = {});

// The "teamspeak-progress" events of one install: one when a declared total
// is reached, otherwise one per MiB at most.
class ProgressEvents {
 public:
  explicit ProgressEvents(core::AppHandle& app) : app_(app) {}
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  core::AppHandle& app_;
  std::uint64_t last_ = 0;
};

// The launcher's per-user local data folder: $XDG_DATA_HOME (or
// ~/.local/share) joined with the application identifier.
Result<std::filesystem::path> local_data_dir();

// The body of `install_teamspeak`: downloads the installer into the
// "downloads" folder of the local data folder and runs it under Proton in
// Arma's prefix, waiting until the player has gone through it.
core::UiResult<std::monostate> install_teamspeak(core::AppState& state, const InstallerSource& source,
                                                 const game::Host& host = {}, const DownloadOptions& options = {});

}  // namespace tavro::teamspeak
