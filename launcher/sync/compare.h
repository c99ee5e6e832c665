// Deciding which files of a mod folder are already right: the cache test,
// the file-by-file comparison with a manifest, listing and tidying a folder.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/sync/cache_table.h"
#include "launcher/sync/manifest.h"
#include "launcher/sync/neighbours.h"

namespace tavro::sync {

enum class CompareMode {
  cache_only,  // only a matching cache entry proves a file; nothing is hashed
  normal,      // a matching cache entry is trusted, other files are hashed
  verify,      // the folder's cache is ignored; every file of the right size is hashed
};

struct ComparePlan {
  fs::path folder;
  // The files to download, in manifest order: into the manifest compared,
  // which the plan must not outlive (a copy of each cost a first sync of a
  // large mod as much memory as the manifest itself).
  std::vector<const ManifestFile*> fetch;
  std::vector<fs::path> unknown;    // removed when the mod's sync ends
  CacheEntries cache;
  // Previous entries of the unknown files, kept when the mod fails so they
  // stay known for the next sync.
  std::map<std::string, CachedFile> carried;
  // What other mods of the sync hold inside the folder: never listed as
  // unknown, and left standing when the folder is tidied.
  Neighbours neighbours;
  // The folders the listing entered below `folder` (keys, levels joined with
  // "/"), each before those below it: what is tidied once the mod is synced.
  std::vector<std::string> folders;
};

// Called with a file's manifest path just before it is hashed.
using HashCallback = std::function<void(const std::string& path)>;

// Size, last-write time and kind of a path, links followed.
struct FileAttr {
  bool is_dir = false;
  std::uint64_t size = 0;
  MtimeMs mtime;
};
std::optional<FileAttr> file_attr(const fs::path& p);

// Runs look(i) for every i below n (a mod's files, one stat each) on the
// caller and up to seven helpers from the file budget, in chunks of
// consecutive indices taken in order. A chunk ends early when look returns
// false; the others go on.
void look_at_files(std::size_t n, const std::function<bool(std::size_t)>& look);

// Lowers `at` to i when i is below it: the first index in manifest order at
// which something went wrong, whichever thread found it.
inline void lower_to(std::atomic<std::size_t>& at, std::size_t i) {
  std::size_t seen = at.load();
  while (i < seen && !at.compare_exchange_weak(seen, i)) {
  }
}

// Whether `cache` proves every file it lists still unchanged in `folder` and
// was made for `version` (never for an empty version or an empty cache).
bool cache_is_current(const fs::path& folder, const LocalCache& cache, std::string_view version);

// Which file a cache file was, when it was read: the same stamp, the same text.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);

// What a quick check that looked at every entry of a folder's cache (one in
// the launcher's own spelling, made for the version it checked) found: the
// keys of the entries whose file differs from them, no more than a few, and
// the cache itself as it read it. A comparison of that folder just after it
// takes that cache rather than read the file again, while the file is the
// same (by its stamp), and trusts every other entry's file to be as its
// entry says, as the quick check saw it, rather than look again.
struct CacheFindings {
  FileStamp cache;
  std::vector<std::string> changed;
  // The cache as read; none when the check found nothing changed (nothing
  // more is then compared).
  std::shared_ptr<const CacheTable> table;
};
inline constexpr std::size_t kMostFoundChanged = 64;

// The same for the cache in `cache_file` (missing, unreadable or invalid: the
// empty cache), read straight from its text: no entry is built, and a
// folder's files are looked up from the folder. With `findings`, a changed
// file does not end the look at once: the rest are looked at while no more
// than kMostFoundChanged differ, and then `findings` gets them; `on_change`
// is then called as soon as the first is found (once, on whichever thread
// found it), so what a changed folder needs next may start while the look
// goes on.
bool cache_file_is_current(const fs::path& folder, const fs::path& cache_file, std::string_view version,
                           std::optional<CacheFindings>* findings = nullptr,
                           const std::function<void()>& on_change = {});

// A comparison in two steps. Making it only reads: the previous cache, every
// file's size and time, and the hashing of the files the cache does not
// prove, set going on helpers. It calls nothing back and writes nothing, so
// it may run ahead while the mod before it is still being finished. finish()
// then gives what compare_files gives: the digests taken in manifest order
// with the callbacks and the stopping point of a serial pass, the folder's
// listing and the plan. The manifest must outlive the comparison.
class Comparison {
 public:
  // `findings`: what the quick check just found of the folder's cache.
  Comparison(const fs::path& base, const Manifest& manifest, CompareMode mode, const std::atomic<bool>& cancel,
             const Neighbours& neighbours = {}, const CacheFindings* findings = nullptr);
  ~Comparison();
  Comparison(const Comparison&) = delete;
  Comparison& operator=(const Comparison&) = delete;

  // Once only.
  Result<ComparePlan> finish(bool remove_unknown, const HashCallback& on_hash);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// `neighbours`: what other mods of the same sync hold inside the folder.
Result<ComparePlan> compare_files(const fs::path& base, const Manifest& manifest, CompareMode mode,
                                  bool remove_unknown, const std::atomic<bool>& cancel,
                                  const HashCallback& on_hash, const Neighbours& neighbours = {},
                                  const CacheFindings* findings = nullptr);

// Every entry below `folder`, depth first, skipping links (neither listed nor
// entered) and the folders below it that hold a sync cache (another mod's);
// folders are entered, not listed.
Status list_mod_files(const fs::path& folder, std::vector<fs::path>& out);

// Removes the empty folders below `folder` from the deepest up; never fails
// and never removes `folder` itself, nor enters or removes what `keep` says
// other mods hold there (or the folders on the way to it), nor enters a
// folder below it that holds a sync cache.
void remove_empty_dirs(const fs::path& folder, const Neighbours& keep = {});

// The same over the folders a listing found (ComparePlan::folders) rather
// than reading every folder again: each listed folder, deepest first, is
// removed when it is empty now; what `keep` names stays, and a level that is
// now a link is neither entered nor removed.
void remove_empty_listed_dirs(const fs::path& folder, const std::vector<std::string>& listed,
                              const Neighbours& keep = {});

}  // namespace tavro::sync
