// The mods of one sync (or status check) by their folders. Two mods of a
// server may nest ("@outer" and "@outer/@inner"); a mod's comparison,
// clean-up and removals never touch what belongs to another mod of the same
// server, and two mods in one folder are refused rather than left to delete
// each other's files.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/sync/manifest.h"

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
  explicit SyncFolders(fs::path mods_dir) : mods_dir_(std::move(mods_dir)) {}

  // The next mod of the sync, with the folder name the server list gives it.
  void add_mod(std::int64_t id, std::string name, std::string_view folder);
  // Mod i's manifest, once fetched: the folder it is compared in and the
  // files it owns (all mods are added first).
  void add_manifest(std::size_t i, const Manifest& manifest);

  // Refuses mod i when one of its folders is one of another mod's (a mod of
  // another id; the same mod listed twice is one mod).
  std::optional<Error> shared_folder(std::size_t i) const;
  // What the other mods hold inside `folder`, mod i's folder.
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
};

}  // namespace tavro::sync
