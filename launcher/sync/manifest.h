// A mod's file list as the service describes it, the sync cache the launcher
// keeps beside each mod folder, and the one way a relative path from the
// service becomes a path on disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"

namespace tavro::sync {

namespace fs = std::filesystem;

struct ManifestFile {
  std::string path;  // inside the mod folder, "/" between levels
  std::uint64_t size = 0;
  std::string sha256;  // hex, compared without regard to letter case
};
constexpr auto json_fields(const ManifestFile*) {
  using namespace json;
  using F = ManifestFile;
  return fields(required("path", &F::path), required("size", &F::size), required("sha256", &F::sha256));
}

struct Manifest {
  std::int64_t id = 0;
  std::string name;
  std::string folder;
  std::string version;
  std::uint64_t size = 0;
  std::vector<ManifestFile> files;
};
constexpr auto json_fields(const Manifest*) {
  using namespace json;
  using M = Manifest;
  return fields(required("id", &M::id), defaulted("name", &M::name), required("folder", &M::folder),
                required("version", &M::version), required("size", &M::size), required("files", &M::files));
}

// A manifest decoded from its text as json::read_text decodes it (for
// exactly the texts it takes, with the same manifest), several times faster,
// and while the text still arrives. The files are cut in pieces of about
// `piece` bytes at what looks like the start of a record (a "{" after a ","
// after a "}"), and each piece is decoded on a helper as soon as its text is
// there; a record spelt plainly (its three members in any order, strings
// without escapes, the size a plain integer token) is read in one pass
// without the general reader. Once the text is whole, finish() reads the
// manifest's own members and walks its files from the first record: where a
// piece begins at the record it has come to, it takes that piece's records
// and goes on where the piece ended, exactly at the next piece (else the
// piece's cut fell inside a record, or it failed, and the walk decodes those
// records itself). So what is decoded is always the reader's own reading.
class ManifestDecoder {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  explicit ManifestDecoder(std::size_t piece = kPiece);
  // Waits for the pieces being decoded.
  ~ManifestDecoder();
  ManifestDecoder(const ManifestDecoder&) = delete;
  ManifestDecoder& operator=(const ManifestDecoder&) = delete;

  // The text so far. It must stay where it is, and keep what it holds, for
  // as long as the decoder lives (room made for the whole text at once).
  void arrived(std::string_view text);
  // The whole text (what arrived, and the rest); once only.
  bool finish(std::string_view text, Manifest& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ManifestDecoder over a whole text; json::from_text decodes a manifest with
// it.
bool tavro_json_decode_text(std::string_view text, Manifest& out);
// The same with pieces of about `piece` bytes (tests cut small manifests in
// many pieces).
bool decode_manifest_text(std::string_view text, Manifest& out, std::size_t piece);

// A file's last-write time in milliseconds since 1970. Cache files may hold
// values wider than 64 bits; those can never describe a file, so they are
// kept as kUnmatchedMtime, which no file's time equals (see file_mtime_ms).
struct MtimeMs {
  std::uint64_t value = 0;
  bool operator==(const MtimeMs&) const = default;
};
inline constexpr std::uint64_t kUnmatchedMtime = UINT64_MAX;
Status tavro_json_read(const json::Value& v, MtimeMs& out);
json::Out tavro_json_write(const MtimeMs& m);

struct CachedFile {
  std::uint64_t size = 0;
  MtimeMs mtime_ms;
  std::string sha256;
  bool operator==(const CachedFile&) const = default;
};
constexpr auto json_fields(const CachedFile*) {
  using namespace json;
  using C = CachedFile;
  return fields(required("size", &C::size), required("mtime_ms", &C::mtime_ms), required("sha256", &C::sha256));
}

struct LocalCache {
  // The manifest version the folder was last proven complete against; empty
  // when only single files are proven.
  std::string version;
  std::map<std::string, CachedFile> files;  // keyed by the manifest's relative path
  bool operator==(const LocalCache&) const = default;
};
constexpr auto json_fields(const LocalCache*) {
  using namespace json;
  return fields(required("version", &LocalCache::version), required("files", &LocalCache::files));
}

inline constexpr std::string_view kSyncCacheName = ".tavro-sync.json";
inline constexpr std::string_view kPartSuffix = ".part";

// What the quick check needs of a cache, read straight from its text: the
// version and each entry's key, size and time, in ascending key order. The
// keys point into the text (or into `decoded`, for keys with escapes), so
// the text must outlive the view; no digest is kept.
struct CacheView {
  struct Entry {
    std::string_view key;
    std::uint64_t size = 0;
    MtimeMs mtime_ms;
  };
  std::string version;
  std::vector<Entry> files;
  std::deque<std::string> decoded;
};
// The view of a cache text that reads as a LocalCache whose "files" keys come
// in strictly ascending order, as the launcher writes them (none is repeated
// then); nothing for any other text, which the caller reads whole. It holds
// every rule of reading a LocalCache: for such a text it gives exactly that
// cache's version, keys, sizes and times.
std::optional<CacheView> view_cache_text(std::string_view text);

// One entry of a cache text as scan_cache_text hands it on; the key and the
// digest point into the scanner's buffer and hold only during the call.
struct CacheScanEntry {
  std::string_view key;
  std::uint64_t size = 0;
  MtimeMs mtime_ms;
  std::string_view sha256;
};
// Reads up to `size` more bytes of a text into `into`: how many, 0 at its
// end, below 0 when it cannot be read.
using CacheSource = std::function<std::ptrdiff_t(char* into, std::size_t size)>;
enum class CacheScan {
  read,     // read to its end: the version and every entry were handed on
  other,    // not in the launcher's own spelling (or unreadable): read it whole
  stopped,  // a callback answered false
};
// Reads a cache text in the launcher's own spelling a block at a time into
// one buffer, so a large cache is never held whole: `version` hears the
// version, then `entry` each entry in order, as they are read. The spelling
// is exactly what the launcher writes: {"version":"…","files":{…}}, no white
// space, strings without escapes or control characters (other bytes
// well-formed UTF-8), keys in strictly ascending order, each entry
// {"size":N,"mtime_ms":N,"sha256":"…"} with numbers of at most 19 digits
// and no leading zero. A text read to its end reads whole as the LocalCache
// of that version and those entries; anything else answers `other` (after
// handing on what came before it), and the text is then to be read whole.
// `size` is the text's size as far as it is known (a file's as it was
// opened), which spares a small text a large buffer.
CacheScan scan_cache_text(const CacheSource& source, std::size_t size,
                          const std::function<bool(std::string_view version)>& version,
                          const std::function<bool(const CacheScanEntry& entry)>& entry);

// The cache of `folder` (its ".tavro-sync.json"); a missing, unreadable or
// invalid file is the empty cache.
LocalCache read_local_cache(const fs::path& folder);
// Reads a cache file at any place (the linked caches), with the same fallback.
LocalCache read_cache_file(const fs::path& file);
// Creates the folders above `file` and replaces it whole (temporary file,
// flush, rename), so a power loss leaves the old cache or the new one.
// (With write_sync_cache, in cache_table.cpp.)
Status write_local_cache(const fs::path& file, const LocalCache& cache);

// A file's last-write time by the cache's rule: milliseconds since 1970,
// rounded down; 0 before 1970. A time past what 64 bits hold becomes
// kUnmatchedMtime.
MtimeMs file_mtime_ms(const struct stat& st);

// Whether a cache entry still describes a file of this size and time. An
// unmatched time on either side never matches.
bool entry_matches(const CachedFile& entry, std::uint64_t size, MtimeMs mtime);
bool entry_matches(std::uint64_t entry_size, MtimeMs entry_mtime, std::uint64_t size, MtimeMs mtime);

// Appends a relative path from the service to `base`, level by level, or
// refuses it with "the server sent an unsafe path: " + rel. Each level must be
// one plain name: not empty, ".", "..", and holding no "/", "\", ":" or NUL;
// nor a name of the launcher's own files (beginning with ".tavro-", ending
// with ".part", letter case ignored).
// A backslash is refused rather than read as a separator, so a path means the
// same on every platform and can never climb out of `base`.
Result<fs::path> safe_join(const fs::path& base, std::string_view rel);
// Whether safe_join accepts `rel`, and its refusal when it does not.
bool is_safe_relative(std::string_view rel);
Status check_safe_relative(std::string_view rel);

// A mod's folder from the service: as safe_join, and it may not hold ";"
// (it would add entries to the game's mod list).
Result<fs::path> safe_join_mod_folder(const fs::path& base, std::string_view folder);

// The partial download beside a target: its whole name with ".part" appended.
fs::path part_path(const fs::path& target);

// Whether two digests are the same text, ASCII letters without regard to case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace tavro::sync
