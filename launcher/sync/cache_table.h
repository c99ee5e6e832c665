// A folder's sync cache as a comparison reads it and makes the next one: the
// previous cache as a compact table, and the new cache's entries, most of
// which are the table's own. A folder of 200,000 files with one file changed
// then costs the table and that one entry, not two maps of 200,000 entries
// each (with a node and two strings per entry, which is most of what such a
// map costs to build and to drop).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/sync/index_table.h"
#include "launcher/sync/manifest.h"

namespace tavro::sync {

// A cache's entries in ascending key order: every key and digest in one
// text, each entry a few numbers beside it.
class CacheTable {
 public:
  struct Entry {
    std::size_t at = 0;  // the key, then the digest, in the table's text
    std::size_t key_size = 0;
    std::size_t sha256_size = 0;
    std::uint64_t size = 0;
    MtimeMs mtime_ms;
  };

  // The entry under `key`, or none.
  const Entry* find(std::string_view key) const;
  std::string_view key(const Entry& e) const { return std::string_view(text_).substr(e.at, e.key_size); }
  std::string_view sha256(const Entry& e) const {
    return std::string_view(text_).substr(e.at + e.key_size, e.sha256_size);
  }
  CachedFile file(const Entry& e) const { return CachedFile{e.size, e.mtime_ms, std::string(sha256(e))}; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The place of one of the table's own entries in entries().
  std::size_t index(const Entry& e) const { return static_cast<std::size_t>(&e - entries_.data()); }

  // Room at once for what a cache text of `size` bytes can hold, so nothing
  // is moved as the table grows.
  void reserve_for_text(std::size_t size);
  // Adds an entry after those added before: keys come in ascending order.
  void add(std::string_view key, std::uint64_t size, MtimeMs mtime, std::string_view sha256);
  // Once every entry is added: makes the index find() looks keys up in.
  void seal();

 private:
  static std::uint32_t hash_of(std::string_view key);

  std::string text_;
  std::vector<Entry> entries_;
  // Each entry's key hashed, and a table of entry indices by those hashes
  // (made by seal()): a comparison looks up every file of a mod, and a
  // binary search of 200,000 keys strayed all over the text for each.
  std::unique_ptr<std::uint32_t[]> hashes_;
  IndexTable index_;
};

// The cache in `file` as a table: what read_cache_file gives, read as it
// comes when it is in the launcher's own spelling (scan_cache_text), else
// read whole. `st`, when given, gets the attributes of the file read as it
// came (left alone when the file was read whole or there was none).
CacheTable read_cache_table(const fs::path& file, struct stat* st = nullptr);

// The entries of a cache being made: entries of a previous cache's table
// that stand as they were read are marked, not copied; any other entry is
// held by itself. One entry per key: the last one set.
class CacheEntries {
 public:
  // What an entry is, for as long as the entries do not change.
  struct View {
    std::string_view key;
    std::uint64_t size = 0;
    MtimeMs mtime_ms;
    std::string_view sha256;
  };

  CacheEntries() = default;
  // Entries to come from `table` (none of them set yet).
  explicit CacheEntries(std::shared_ptr<const CacheTable> table);

  // Sets the table's entry `e` as it was read.
  void keep(const CacheTable::Entry& e);
  void insert_or_assign(const std::string& key, CachedFile file);

  std::size_t size() const { return kept_count_ + own_.size(); }
  bool contains(std::string_view key) const;
  CachedFile at(std::string_view key) const;  // the entry under `key`, which must be there
  // Every entry, in ascending key order.
  void for_each(const std::function<void(const View&)>& visit) const;
  std::map<std::string, CachedFile> to_map() const;

 private:
  // The table's entry under `key` when it is set.
  const CacheTable::Entry* kept(std::string_view key) const;

  std::shared_ptr<const CacheTable> table_;
  std::vector<bool> kept_;  // by the table's entries
  std::size_t kept_count_ = 0;
  std::map<std::string, CachedFile, std::less<>> own_;
};

// write_local_cache for entries being made.
Status write_sync_cache(const fs::path& file, std::string_view version, const CacheEntries& entries);

}  // namespace tavro::sync
