// The mods of one sync (or status check) by their folders. Two mods may
// nest ("@outer" and "@outer/@inner"), on one server or on two; a mod's
// comparison, clean-up and removals never touch what belongs to another mod
// the launcher knows of, and two mods of one server in one folder are
// refused rather than left to delete each other's files.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/service/server_records.h"
#include "launcher/sync/manifest.h"

namespace tavro::core {
class AppState;
}
namespace tavro::service {
struct ApiClient;
}

namespace tavro::sync {

// What other mods hold inside one mod's folder, by their keys below it ("/"
// between levels).
struct Neighbours {
  std::set<std::string> folders;  // another mod's own folder: never listed, entered or tidied
  std::set<std::string> files;    // a file another mod's manifest puts there, or its ".part"
  std::set<std::string> on_the_way;  // folders that lead to one of the above: tidying leaves them

  void add_folder(const std::string& key);
  void add_file(const std::string& key);
  // Whether tidying may remove the (empty) folder with this key.
  bool keeps(const std::string& key) const { return folders.contains(key) || on_the_way.contains(key); }
};

class SyncFolders {
 public:
  // `listed`: the folders of every mod the launcher knows of, on any server
  // (the sync context's listed_mod_folders); another mod's folder whichever
  // server it belongs to.
  explicit SyncFolders(fs::path mods_dir, const std::vector<std::string>& listed = {});

  // The next mod of the sync, with the folder name the server list gives it.
  void add_mod(std::int64_t id, std::string name, std::string_view folder);
  // Mod i's manifest, once fetched: the folder it is compared in and the
  // files it owns (all mods are added first).
  void add_manifest(std::size_t i, const Manifest& manifest);

  // Refuses mod i when one of its folders is one of another mod's (a mod of
  // another id; the same mod listed twice is one mod).
  std::optional<Error> shared_folder(std::size_t i) const;
  // What the other mods (of this sync or listed) hold inside `folder`, mod
  // i's folder.
  Neighbours neighbours(std::size_t i, const fs::path& folder) const;

 private:
  struct Mod {
    std::int64_t id;
    std::string name;
    std::string folder;           // as the server list names it
    std::vector<fs::path> roots;  // its folders in the mods folder, links resolved
    // Files its manifest lists inside other mods' folders (full paths).
    std::vector<fs::path> files_in_others;
  };
  std::optional<fs::path> root_of(std::string_view folder) const;
  // Whether mod j is another mod than mod i (not the same one listed twice).
  bool other_mod(std::size_t i, std::size_t j) const;

  fs::path mods_dir_;
  std::vector<Mod> mods_;
  std::vector<fs::path> listed_;  // the listed folders, links resolved
};

// A server of the community's list (reused for 10 s, as find_server does)
// and the folders of the mods of every server listed with it.
struct ListedServer {
  service::Server server;
  std::vector<std::string> mod_folders;  // each once, as the list names them
};
Result<ListedServer> find_listed_server(core::AppState& state, const service::ApiClient& api, std::int64_t id);

}  // namespace tavro::sync
