#include "launcher/sync/cache_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cerrno>
#include <cstring>
#include <memory>

#include "launcher/platform/files.h"
#include "launcher/sync/download.h"

namespace tavro::sync {

std::uint32_t CacheTable::hash_of(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>()(key));
}

void CacheTable::add(std::string_view key, std::uint64_t size, MtimeMs mtime, std::string_view sha256) {
  entries_.push_back(Entry{text_.size(), key.size(), sha256.size(), size, mtime});
  text_ += key;
  text_ += sha256;
}

void CacheTable::reserve_for_text(std::size_t size) {
  // A key and a digest are most of an entry's text.
  text_.reserve(size);
  entries_.reserve(size / 64);
}

void CacheTable::seal() {
  // Hashed here, not as entries come: a quick check that proves its folder
  // drops the table unsealed.
  hashes_.reset(new std::uint32_t[entries_.size()]);
  index_.build(entries_.size(), [this](std::size_t i) { return hashes_[i] = hash_of(key(entries_[i])); });
}

const CacheTable::Entry* CacheTable::find(std::string_view key) const {
  if (!index_.built()) {
    // Not sealed (yet): the keys are in order.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [&](const Entry& e, std::string_view k) { return this->key(e) < k; });
    return it != entries_.end() && this->key(*it) == key ? &*it : nullptr;
  }
  const std::uint32_t h = hash_of(key);
  const std::uint32_t i =
      index_.find(h, [&](std::uint32_t i) { return hashes_[i] == h && this->key(entries_[i]) == key; });
  return i == IndexTable::kFree ? nullptr : &entries_[i];
}

CacheTable read_cache_table(const fs::path& file, struct stat* stat_out) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  CacheTable table;
  table.reserve_for_text(size);
  CacheSource source = [&](char* into, std::size_t n) -> std::ptrdiff_t {
    for (;;) {
      ssize_t got = ::read(fd.get(), into, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  CacheScan end = scan_cache_text(
      source, size, [](std::string_view) { return true; },
      [&](const CacheScanEntry& e) {
        table.add(e.key, e.size, e.mtime_ms, e.sha256);
        return true;
      });
  if (end == CacheScan::read) {
    if (stat_out) *stat_out = st;
    table.seal();
    return table;
  }
  // Not as the launcher writes it: read whole, as every reader does.
  table = CacheTable();
  for (const auto& [key, entry] : read_cache_file(file).files) table.add(key, entry.size, entry.mtime_ms, entry.sha256);
  table.seal();
  return table;
}

CacheEntries::CacheEntries(std::shared_ptr<const CacheTable> table)
    : table_(std::move(table)), kept_(table_->entries().size()) {}

void CacheEntries::keep(const CacheTable::Entry& e) {
  if (!own_.empty())
    if (auto it = own_.find(table_->key(e)); it != own_.end()) own_.erase(it);
  const std::size_t i = table_->index(e);
  if (!kept_[i]) ++kept_count_;
  kept_[i] = true;
}

const CacheTable::Entry* CacheEntries::kept(std::string_view key) const {
  const CacheTable::Entry* e = table_ ? table_->find(key) : nullptr;
  return e && kept_[table_->index(*e)] ? e : nullptr;
}

void CacheEntries::insert_or_assign(const std::string& key, CachedFile file) {
  if (const CacheTable::Entry* e = kept(key)) {
    kept_[table_->index(*e)] = false;
    --kept_count_;
  }
  own_.insert_or_assign(key, std::move(file));
}

bool CacheEntries::contains(std::string_view key) const { return own_.contains(key) || kept(key); }

CachedFile CacheEntries::at(std::string_view key) const {
  if (auto it = own_.find(key); it != own_.end()) return it->second;
  return table_->file(*kept(key));
}

void CacheEntries::for_each(const std::function<void(const View&)>& visit) const {
  // The table's entries and the own ones, each in key order, merged.
  auto own = own_.begin();
  auto visit_own_before = [&](const std::string_view* key) {
    for (; own != own_.end() && (!key || own->first < *key); ++own)
      visit(View{own->first, own->second.size, own->second.mtime_ms, own->second.sha256});
  };
  if (table_) {
    const auto& entries = table_->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!kept_[i]) continue;
      const CacheTable::Entry& e = entries[i];
      std::string_view key = table_->key(e);
      visit_own_before(&key);
      visit(View{key, e.size, e.mtime_ms, table_->sha256(e)});
    }
  }
  visit_own_before(nullptr);
}

std::map<std::string, CachedFile> CacheEntries::to_map() const {
  std::map<std::string, CachedFile> out;
  for_each([&](const View& v) {
    out.emplace_hint(out.end(), std::string(v.key), CachedFile{v.size, v.mtime_ms, std::string(v.sha256)});
  });
  return out;
}

namespace {

// Entries with nothing to escape, spelt as the launcher writes them,
// gathered in one block and handed to the writer together: a cache of
// 200,000 files was most of a one-file change's own work when each entry
// was put together piece by piece in a string of its own.
class PlainEntries {
 public:
  explicit PlainEntries(json::TextWriter& text) : text_(text), block_(new char[kBlock]) {}
  PlainEntries(const PlainEntries&) = delete;
  PlainEntries& operator=(const PlainEntries&) = delete;

  // False when the entry is too long for the block: the caller writes it.
  bool add(const CacheEntries::View& e, bool first) {
    static constexpr std::string_view kSize = R"(":{"size":)", kTime = R"(,"mtime_ms":)",
                                      kDigest = R"(,"sha256":")", kEnd = R"("})";
    const std::size_t most =
        2 + e.key.size() + kSize.size() + 20 + kTime.size() + 20 + kDigest.size() + e.sha256.size() + kEnd.size();
    if (most > kBlock) return false;
    if (used_ + most > kBlock) flush();
    char* p = block_.get() + used_;
    if (!first) *p++ = ',';
    *p++ = '"';
    p = put(p, e.key);
    p = put(p, kSize);
    p = std::to_chars(p, p + 20, e.size).ptr;
    p = put(p, kTime);
    p = std::to_chars(p, p + 20, e.mtime_ms.value).ptr;
    p = put(p, kDigest);
    p = put(p, e.sha256);
    p = put(p, kEnd);
    used_ = static_cast<std::size_t>(p - block_.get());
    return true;
  }
  void flush() {
    if (used_ > 0) text_.raw(std::string_view(block_.get(), used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  static char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }

  json::TextWriter& text_;
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;
};

// Replaces the cache `file` whole with the text of `version` and the entries
// `each` hands on in key order. `refused` words the failure of a text that
// is not UTF-8 as the writing of a whole document does.
Status write_cache(const fs::path& file, std::string_view version,
                   const std::function<void(const std::function<void(const CacheEntries::View&)>&)>& each,
                   const std::function<Error()>& refused) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error(platform::os_error_text(ec.value()));
  fs::path temp = file;
  temp += ".tmp";
  TAVRO_TRY(int opened, platform::open_temp_for_writing(temp, O_TRUNC));
  platform::UniqueFd fd(opened);
  // Written as it is made: a cache of 200,000 files is never held as text too.
  Status written;
  const auto write = [&](std::string_view bytes) {
    if (written) written = platform::write_all(fd.get(), bytes);
    return static_cast<bool>(written);
  };
  Status produced = [&](const platform::Writer& write) -> Status {
        json::TextWriter text(write);
        auto member = [&](std::string_view key) {
          text.string(key);
          text.punct(':');
        };
        text.punct('{');
        member("version");
        text.string(version);
        text.punct(',');
        member("files");
        text.punct('{');
        bool first = true;
        PlainEntries plain(text);
        each([&](const CacheEntries::View& e) {
          // Most entries: their text in one piece.
          if (json::plain_run_end(e.key, 0) == e.key.size() && json::plain_run_end(e.sha256, 0) == e.sha256.size() &&
              plain.add(e, first)) {
            first = false;
            return;
          }
          plain.flush();
          if (!std::exchange(first, false)) text.punct(',');
          member(e.key);
          text.punct('{');
          member("size");
          text.integer(e.size);
          text.punct(',');
          member("mtime_ms");
          text.integer(e.mtime_ms.value);
          text.punct(',');
          member("sha256");
          text.string(e.sha256);
          text.punct('}');
        });
        plain.flush();
        text.punct('}');
        text.punct('}');
        if (!text.ok()) return refused();
        text.finish();
        return {};
      }(write);
  TAVRO_CHECK(written);
  TAVRO_CHECK(produced);
  return save_in_place(std::move(fd), temp, file);
}

}  // namespace

Status write_sync_cache(const fs::path& file, std::string_view version, const CacheEntries& entries) {
  return write_cache(
      file, version, [&](const auto& visit) { entries.for_each(visit); },
      [&] { return json::to_compact(LocalCache{std::string(version), entries.to_map()}).error(); });
}

Status write_local_cache(const fs::path& file, const LocalCache& cache) {
  return write_cache(
      file, cache.version,
      [&](const auto& visit) {
        for (const auto& [key, f] : cache.files) visit(CacheEntries::View{key, f.size, f.mtime_ms, f.sha256});
      },
      [&] { return json::to_compact(cache).error(); });  // the refusal, worded as everywhere
}

}  // namespace tavro::sync
