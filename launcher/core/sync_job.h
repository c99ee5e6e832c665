// What start_sync hands to the mod sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/core/app_state.h"
#include "launcher/service/api_client.h"

namespace tavro::core {

struct SyncContext {
  std::filesystem::path mods_dir;
  // Where a mod may already be complete: linked folders, then Workshop folders.
  std::vector<std::filesystem::path> search_dirs;
  bool remove_unknown_files = false;
  // The folder of every mod of every server the launcher knows (as the
  // server list names them): the player's switch to remove unknown files
  // never reaches into one of them.
  std::vector<std::string> listed_mod_folders{};
};

struct StreamMode {
  enum class Kind { automatic, learned, fixed };
  Kind kind = Kind::automatic;
  std::uint8_t count = 0;  // for learned and fixed
};

struct SyncJob {
  std::int64_t server_id = 0;
  bool verify = false;
  SyncContext context;
  StreamMode streams;
  std::string streams_key;  // the community address learned counts are kept under
  service::ApiClient api;
  std::shared_ptr<SyncControl> control;
  std::shared_ptr<AppState> state;
};

}  // namespace tavro::core
