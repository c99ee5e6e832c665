// Which of a server's mods are present and current on disk, and which of its
// creator DLCs are installed, without changing or hashing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "launcher/core/app_state.h"
#include "launcher/core/sync_job.h"
#include "launcher/sync/mod_service.h"
#include "launcher/sync/neighbours.h"

namespace tavro::sync {

struct ModStatus {
  std::int64_t id = 0;
  std::string status;  // "ok", "update", "missing", "workshop", "error" or "unknown"
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> path;
  std::optional<std::string> error;
};
constexpr auto json_fields(const ModStatus*) {
  using namespace json;
  using M = ModStatus;
  return fields(required("id", &M::id), required("status", &M::status), required("files", &M::files),
                required("bytes", &M::bytes), required("path", &M::path), required("error", &M::error));
}

struct DlcStatus {
  std::string folder;
  std::string name;
  std::optional<std::uint32_t> app_id;
  std::optional<bool> installed;  // null without a game folder to look in
};
constexpr auto json_fields(const DlcStatus*) {
  using namespace json;
  using D = DlcStatus;
  return fields(required("folder", &D::folder), required("name", &D::name), required("app_id", &D::app_id),
                required("installed", &D::installed));
}

struct ServerStatus {
  std::int64_t server_id = 0;
  std::vector<ModStatus> mods;
  std::vector<DlcStatus> dlcs;
};
constexpr auto json_fields(const ServerStatus*) {
  using namespace json;
  using S = ServerStatus;
  return fields(required("server_id", &S::server_id), required("mods", &S::mods), required("dlcs", &S::dlcs));
}

// The status of one downloadable mod ("ok", "update" or "missing" with the
// files a sync would download), or the failure of its check. `neighbours`:
// what the server's other mods hold inside its folder.
Result<ModStatus> mod_status(ModService& service, const core::SyncContext& context, const service::ServerMod& mod,
                             const Neighbours& neighbours = {});

// Runs mod_status for each mod on up to six threads; one outcome per mod, in
// order. A mod whose folder is another mod's is an error, as in a sync.
std::vector<Result<ModStatus>> check_mods(ModService& service, const core::SyncContext& context,
                                          const std::vector<service::ServerMod>& mods);

// Whether the path, links followed, is an existing directory.
bool is_real_dir(const fs::path& p);

// The body of the server_status command.
core::UiResult<ServerStatus> server_status(core::AppState& state, std::int64_t server_id);

}  // namespace tavro::sync
