#include "launcher/sync/compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <cerrno>
#include <unordered_set>

#include "launcher/core/errors.h"
#include "launcher/platform/files.h"
#include "launcher/sync/hashing.h"
#include "launcher/sync/pool.h"

namespace tavro::sync {

std::optional<FileAttr> file_attr(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileAttr{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), file_mtime_ms(st)};
}

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Stat calls and folder reads mostly wait on the kernel's locks and the disk:
// eight threads reach a stat walk's speed, more only contend.
constexpr std::size_t kStatHelpers = 7;
// Files are looked at in chunks of this many; a mod smaller than one chunk
// stays on the caller's thread.
constexpr std::size_t kStatChunk = 512;
}  // namespace

void look_at_files(std::size_t n, const std::function<bool(std::size_t)>& look) {
  run_shared((n + kStatChunk - 1) / kStatChunk, ThreadBudget::files(), kStatHelpers, [&](std::size_t c) {
    for (std::size_t i = c * kStatChunk; i < std::min(n, (c + 1) * kStatChunk); ++i)
      if (!look(i)) return;
  });
}

bool cache_is_current(const fs::path& folder, const LocalCache& cache, std::string_view version) {
  if (version.empty() || cache.version != version || cache.files.empty()) return false;
  // Looking files up from the folder's handle spares resolving the whole
  // path for each of (often) thousands of files.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  std::vector<const std::pair<const std::string, CachedFile>*> entries;
  entries.reserve(cache.files.size());
  for (const auto& item : cache.files) entries.push_back(&item);
  std::atomic<bool> current{true};
  look_at_files(entries.size(), [&](std::size_t i) {
    const auto& [key, entry] = *entries[i];
    struct stat st;
    if (!is_safe_relative(key) || ::fstatat(dir, key.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode) ||
        !entry_matches(entry, static_cast<std::uint64_t>(st.st_size), file_mtime_ms(st)))
      current = false;
    return current.load(std::memory_order_relaxed);
  });
  ::close(dir);
  return current;
}

namespace {

// Stats the files that a cache's entries name below one folder.
class EntryLook {
 public:
  explicit EntryLook(int dir) : dir_(dir) {}
  ~EntryLook() {
    if (at_ >= 0 && at_ != dir_) ::close(at_);
  }
  EntryLook(const EntryLook&) = delete;
  EntryLook& operator=(const EntryLook&) = delete;

  // Whether the file of `key` has that size and time. Keys in order put the
  // files of one folder together: the folder is opened once for them and
  // each file looked up by name, which spares resolving the whole path.
  bool matches(std::string_view key, std::uint64_t size, MtimeMs mtime) {
    if (!is_safe_relative(key)) return false;
    std::size_t slash = key.rfind('/');
    std::string_view here = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
    if (!level_ || *level_ != here) {
      if (at_ >= 0 && at_ != dir_) ::close(at_);
      level_.emplace(here);
      at_ = here.empty() ? dir_ : ::openat(dir_, level_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    name_.assign(slash == std::string_view::npos ? key : key.substr(slash + 1));
    struct stat st;
    return at_ >= 0 && ::fstatat(at_, name_.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode) &&
           entry_matches(size, mtime, static_cast<std::uint64_t>(st.st_size), file_mtime_ms(st));
  }

 private:
  const int dir_;
  std::optional<std::string> level_;  // the folder `at_` is open on
  int at_ = -1;
  std::string name_;
};

// Looks at a cache's entries while its text is still read: the reader puts
// them in batches of 512, and each full batch goes to the helpers at once.
// When more than a few wait, the reader looks at one itself, so only a few
// batches are ever held, and they are used again: a large cache costs
// neither its text nor its entries in memory.
class BatchedLook {
 public:
  // `changed`: where the keys of entries whose file differs go, up to
  // kMostFoundChanged, the look going on past them; without it the first
  // such entry ends the look. `on_change` (may be empty) is called once, on
  // the thread that finds the first of them, while the look goes on.
  BatchedLook(int dir, std::vector<std::string>* changed, const std::function<void()>& on_change)
      : dir_(dir), changed_(changed), on_change_(on_change) {}
  ~BatchedLook() {
    stop();
    helpers_.wait();
  }

  // Whether the look goes on (after finish(): whether every entry was looked at).
  bool current() const { return current_.load(std::memory_order_relaxed); }
  // One more entry; false once the look has stopped.
  bool add(const CacheScanEntry& e) {
    if (!filling_) filling_ = spare();
    filling_->items.push_back(Item{filling_->keys.size(), e.key.size(), e.size, e.mtime_ms});
    filling_->keys += e.key;
    if (++count_ % kStatChunk == 0) hand_on(std::move(filling_));
    return current();
  }
  // No more entries: the reader joins in, and the answer is whether there
  // were any and every file matched.
  bool finish() {
    if (filling_) hand_on(std::move(filling_));
    {
      std::lock_guard g(lock_);
      closed_ = true;
    }
    ready_.notify_all();
    work();
    helpers_.wait();
    return current() && count_ > 0 && (!changed_ || changed_->empty());
  }

 private:
  struct Item {
    std::size_t key_at, key_size;
    std::uint64_t size;
    MtimeMs mtime;
  };
  struct Batch {
    std::vector<Item> items;
    std::string keys;
  };
  // More batches waiting than this and the reader looks at one itself.
  static constexpr std::size_t kWaiting = 4;

  std::unique_ptr<Batch> spare() {
    std::lock_guard g(lock_);
    if (spare_.empty()) return std::make_unique<Batch>();
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void hand_on(std::unique_ptr<Batch> batch) {
    std::unique_ptr<Batch> own;
    {
      std::lock_guard g(lock_);
      waiting_.push_back(std::move(batch));
      if (waiting_.size() > kWaiting) {
        own = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    ready_.notify_one();
    while (helpers_.size() < kStatHelpers && ThreadBudget::files().try_run(helpers_, [this] { work(); })) {
    }
    if (own) look(std::move(own));
  }

  void stop() {
    current_ = false;
    {
      std::lock_guard g(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Takes batch after batch until none is left and none will come.
  void work() {
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock g(lock_);
        ready_.wait(g, [&] { return !waiting_.empty() || closed_; });
        if (waiting_.empty() || !current()) return;
        batch = std::move(waiting_.front());
        waiting_.pop_front();
      }
      look(std::move(batch));
    }
  }

  void look(std::unique_ptr<Batch> batch) {
    EntryLook files(dir_);
    for (const Item& item : batch->items) {
      if (!current()) break;
      std::string_view key = std::string_view(batch->keys).substr(item.key_at, item.key_size);
      if (files.matches(key, item.size, item.mtime)) continue;
      bool first = false;
      if (!note_changed(key, first)) {
        stop();
        break;
      }
      if (first && on_change_) on_change_();
    }
    batch->items.clear();
    batch->keys.clear();
    std::lock_guard g(lock_);
    spare_.push_back(std::move(batch));
  }

  // Whether the look goes on past a changed entry (which it keeps);
  // `first` tells whether it is the first one kept.
  bool note_changed(std::string_view key, bool& first) {
    std::lock_guard g(lock_);
    if (!changed_ || changed_->size() >= kMostFoundChanged) return false;
    first = changed_->empty();
    changed_->emplace_back(key);
    return true;
  }

  const int dir_;
  std::vector<std::string>* const changed_;  // under lock_
  const std::function<void()>& on_change_;
  std::unique_ptr<Batch> filling_;  // the reader's
  std::size_t count_ = 0;           // the reader's
  std::atomic<bool> current_{true};
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Batch>> waiting_;  // under lock_, as below
  std::vector<std::unique_ptr<Batch>> spare_;
  bool closed_ = false;
  HelperGroup helpers_;  // last: waited for before the rest goes
};

// The quick check of a cache text that is not in the launcher's own spelling
// (another writer's order, a damaged file): the whole text at once, as a view
// when its keys come in order, else read whole.
bool whole_cache_is_current(const fs::path& folder, const fs::path& cache_file, std::string_view version) {
  auto text = platform::read_file(cache_file);
  if (!text) return false;
  auto view = view_cache_text(*text);
  if (!view) {
    auto cache = json::from_text<LocalCache>(*text);
    return cache && cache_is_current(folder, *cache, version);
  }
  if (view->version != version || view->files.empty()) return false;
  const Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return false;
  std::atomic<bool> current{true};
  const auto& entries = view->files;
  run_shared((entries.size() + kStatChunk - 1) / kStatChunk, ThreadBudget::files(), kStatHelpers, [&](std::size_t c) {
    EntryLook files(dir.fd);
    for (std::size_t i = c * kStatChunk; i < std::min(entries.size(), (c + 1) * kStatChunk) && current; ++i)
      if (!files.matches(entries[i].key, entries[i].size, entries[i].mtime_ms)) current = false;
  });
  return current;
}

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool cache_file_is_current(const fs::path& folder, const fs::path& cache_file, std::string_view version,
                           std::optional<CacheFindings>* findings, const std::function<void()>& on_change) {
  if (version.empty()) return false;
  {
    // Without the folder, or a cache that is a regular file, nothing proves it.
    const Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const Fd file{::open(cache_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st;
    if (dir.fd < 0 || file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    CacheSource source = [&](char* into, std::size_t size) -> std::ptrdiff_t {
      for (;;) {
        ssize_t n = ::read(file.fd, into, size);
        if (n >= 0 || errno != EINTR) return n;
      }
    };
    // A wrong version, or a file found changed, answers no whatever the rest
    // of the text holds: were it read whole, it would either fail (the empty
    // cache) or hold that version or that entry too. So the reading stops
    // there, unless what changed is wanted.
    std::vector<std::string> changed;
    BatchedLook look(dir.fd, findings ? &changed : nullptr, on_change);
    // Asked what it found, the check keeps the cache as it reads it: the
    // comparison that follows a change then has it without reading the file
    // again (the reading is as long as the look at the files).
    std::shared_ptr<CacheTable> table;
    if (findings) {
      table = std::make_shared<CacheTable>();
      table->reserve_for_text(static_cast<std::size_t>(st.st_size));
    }
    switch (scan_cache_text(
        source, static_cast<std::size_t>(st.st_size), [&](std::string_view v) { return v == version; },
        [&](const CacheScanEntry& e) {
          if (table) table->add(e.key, e.size, e.mtime_ms, e.sha256);
          return look.add(e);
        })) {
      case CacheScan::read: {
        bool current = look.finish();
        if (findings && look.current()) {
          if (current)
            table.reset();
          else
            table->seal();
          *findings = CacheFindings{stamp_of(st), std::move(changed), std::move(table)};
        }
        return current;
      }
      case CacheScan::stopped: return false;
      case CacheScan::other: break;
    }
  }
  // Not as the launcher writes it: read whole.
  return whole_cache_is_current(folder, cache_file, version);
}

namespace {

// A folder's entries as readdir gives them, in its order.
class DirReader {
 public:
  // Opens `name` below the folder `at` (or a path, with AT_FDCWD).
  DirReader(int at, const char* name) {
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !(dir_ = ::fdopendir(fd))) ::close(fd);
    if (!dir_) error_ = errno;
  }
  ~DirReader() {
    if (dir_) ::closedir(dir_);
  }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  int error() const { return error_; }
  int fd() const { return ::dirfd(dir_); }

  enum class Kind { file, folder, link };
  // The next entry other than "." and ".."; false at the end or at an error
  // (then error() is set).
  bool next(std::string_view& name, Kind& kind) {
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (!e) {
        error_ = errno;
        return false;
      }
      name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          error_ = errno;
          return false;
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      kind = type == DT_LNK ? Kind::link : type == DT_DIR ? Kind::folder : Kind::file;
      return true;
    }
  }

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

Error os_error(int code) { return Error(platform::os_error_text(code)); }

// One folder of a walk: the files it keeps and its sub-folders, in the
// platform's order.
struct WalkNode {
  std::string key;  // the folder's levels below the walked one, each followed by "/"
  int error = 0;
  std::vector<std::variant<std::string, std::unique_ptr<WalkNode>>> items;
};

template <class Visit>
Status emit_walk(const WalkNode& node, const Visit& visit, std::vector<std::string>* folders) {
  for (const auto& item : node.items) {
    if (const auto* key = std::get_if<std::string>(&item)) {
      visit(*key);
    } else {
      const WalkNode& sub = *std::get<std::unique_ptr<WalkNode>>(item);
      if (folders) folders->emplace_back(std::string_view(sub.key).substr(0, sub.key.size() - 1));
      TAVRO_CHECK(emit_walk(sub, visit, folders));
    }
  }
  if (node.error) return os_error(node.error);
  return {};
}

// Walks below `folder`, depth first in the platform's order, and calls
// visit(key) for every entry that is neither a folder nor a link and that
// keep(key) accepts; `key` holds the levels below `folder` joined with "/".
// Links are neither listed nor entered, and other mods' folders are not
// entered: those the neighbours name, and every folder below the top that
// holds a sync cache (a sync proved it as a mod's own, whatever server that
// mod came from). The folders are read on the caller and helpers at once and
// keep() runs there too (it must only read); visit() runs on the caller, in
// order, and the first error in that order ends the walk as it would a
// serial one. `folders`, when given, gets the key of every folder entered,
// in the same order, each before what lies below it.
template <class Keep, class Visit>
Status walk_files(const fs::path& folder, const Neighbours* neighbours, const Keep& keep, const Visit& visit,
                  std::vector<std::string>* folders = nullptr) {
  WalkNode top;
  const Fd top_fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (top_fd.fd < 0) return os_error(errno);
  std::mutex lock;
  std::condition_variable more;
  std::deque<WalkNode*> queue{&top};
  std::size_t reading = 0;
  auto read = [&](WalkNode& node) {
    DirReader dir(top_fd.fd, node.key.empty() ? "." : node.key.c_str());
    if ((node.error = dir.error())) return;
    std::string_view entry;
    DirReader::Kind kind;
    std::vector<WalkNode*> found;
    std::string key;  // one buffer for the folder's entries: most are not kept
    while (dir.next(entry, kind)) {
      if (!node.key.empty() && entry == kSyncCacheName) {
        node.items.clear();
        return;
      }
      if (kind == DirReader::Kind::link) continue;
      key.assign(node.key);
      key += entry;
      if (kind == DirReader::Kind::folder) {
        if (neighbours && neighbours->folders.contains(key)) continue;
        auto sub = std::make_unique<WalkNode>();
        sub->key = key + "/";
        found.push_back(sub.get());
        node.items.emplace_back(std::move(sub));
      } else if (keep(key)) {
        node.items.emplace_back(key);
      }
    }
    node.error = dir.error();
    std::lock_guard g(lock);
    queue.insert(queue.end(), found.begin(), found.end());
  };
  auto work = [&] {
    std::unique_lock g(lock);
    for (;;) {
      more.wait(g, [&] { return !queue.empty() || reading == 0; });
      if (queue.empty()) return;
      WalkNode* node = queue.front();
      queue.pop_front();
      ++reading;
      g.unlock();
      read(*node);
      g.lock();
      --reading;
      more.notify_all();
    }
  };
  {
    HelperGroup helpers;
    for (std::size_t i = 0; i < kStatHelpers && ThreadBudget::files().try_run(helpers, work); ++i) {
    }
    work();
  }
  return emit_walk(top, visit, folders);
}

// A partial download's name: it ends in ".part" with something before it.
bool is_part_name(std::string_view key) {
  if (auto slash = key.rfind('/'); slash != key.npos) key.remove_prefix(slash + 1);
  return key.size() > kPartSuffix.size() && key.ends_with(kPartSuffix);
}

}  // namespace

Status list_mod_files(const fs::path& folder, std::vector<fs::path>& out) {
  return walk_files(
      folder, nullptr, [](const std::string&) { return true; },
      [&](const std::string& key) { out.push_back(folder / key); });
}

namespace {

void remove_empty_below(int at, const char* name, const std::string& prefix, const Neighbours& keep) {
  DirReader dir(at, name);
  if (dir.error()) return;
  std::vector<std::string> folders;
  std::string_view entry;
  DirReader::Kind kind;
  while (dir.next(entry, kind)) {
    if (!prefix.empty() && entry == kSyncCacheName) return;  // another mod's folder: not ours to tidy
    if (kind == DirReader::Kind::folder) folders.emplace_back(entry);
  }
  for (const auto& d : folders) {
    std::string key = prefix + d;
    // Another mod's folder is its own; one on the way to it (or to a file
    // another mod puts here) may be about to receive a download.
    if (keep.folders.contains(key)) continue;
    remove_empty_below(dir.fd(), d.c_str(), key + "/", keep);
    if (!keep.keeps(key)) ::unlinkat(dir.fd(), d.c_str(), AT_REMOVEDIR);  // fails while it still holds something
  }
}

}  // namespace

void remove_empty_dirs(const fs::path& folder, const Neighbours& keep) {
  remove_empty_below(AT_FDCWD, folder.c_str(), "", keep);
}

namespace {

// Tidies listed[i] and the listed folders after it that lie below `prefix`
// (the folder open as `at`, its key followed by "/"); gives the index past
// them. A listed folder's own folders follow it in the list.
std::size_t remove_empty_listed_below(int at, const std::vector<std::string>& listed, std::size_t i,
                                      const std::string& prefix, const Neighbours& keep) {
  while (i < listed.size() && listed[i].size() > prefix.size() && listed[i].starts_with(prefix)) {
    const std::string& key = listed[i];
    const std::string name = key.substr(prefix.size());
    const std::string below = key + "/";
    // A level that is now a link (or gone) is not entered; nor is what was
    // listed below it.
    const Fd dir{::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    std::size_t next = i + 1;
    if (dir.fd >= 0) {
      next = remove_empty_listed_below(dir.fd, listed, next, below, keep);
    } else {
      while (next < listed.size() && listed[next].starts_with(below)) ++next;
    }
    if (!keep.keeps(key)) ::unlinkat(at, name.c_str(), AT_REMOVEDIR);  // fails while it still holds something
    i = next;
  }
  return i;
}

}  // namespace

void remove_empty_listed_dirs(const fs::path& folder, const std::vector<std::string>& listed,
                              const Neighbours& keep) {
  const Fd top{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (top.fd < 0) return;
  remove_empty_listed_below(top.fd, listed, 0, "", keep);
}

namespace {

// The paths of a manifest, to look keys up in: one table of indices with
// open addressing, no node per path (a set of 200,000 nodes cost more to
// build than the listing it serves), made on every core.
class PathSet {
 public:
  explicit PathSet(const std::vector<ManifestFile>& files) : files_(files) {
    index_.build(files.size(), [&](std::size_t i) { return std::hash<std::string_view>()(files[i].path); });
  }
  bool contains(std::string_view path) const {
    return index_.find(std::hash<std::string_view>()(path),
                       [&](std::uint32_t i) { return files_[i].path == path; }) != IndexTable::kFree;
  }

 private:
  const std::vector<ManifestFile>& files_;
  IndexTable index_;
};

// What the look at one manifest file found, before anything is hashed.
struct Look {
  enum Kind : std::uint8_t { fetch, proven, hash, refused } kind = fetch;
  bool right = false;  // the digest matched: the file gets a cache entry
  // A proven file's entry spells the manifest's digest exactly: the new
  // cache keeps that entry as it was read.
  bool exact = false;
  MtimeMs mtime;
  const CacheTable::Entry* entry = nullptr;  // the matching cache entry of a proven file
};

// A file's attributes by its path below an open folder (no folder: none).
std::optional<FileAttr> attr_at(int dir, const std::string& rel) {
  struct stat st;
  if (dir < 0 || ::fstatat(dir, rel.c_str(), &st, 0) != 0) return std::nullopt;
  return FileAttr{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), file_mtime_ms(st)};
}


}  // namespace

struct Comparison::State {
  const Manifest& manifest;
  CompareMode mode;
  const std::atomic<bool>& cancel;
  ComparePlan plan;
  std::optional<Error> refused_folder;
  bool cancelled = false;
  std::shared_ptr<const CacheTable> previous;
  std::vector<Look> looks;
  std::size_t first_refused = 0;
  std::optional<HashAhead> hashes;

  State(const Manifest& m, CompareMode md, const std::atomic<bool>& c) : manifest(m), mode(md), cancel(c) {}
};

Comparison::Comparison(const fs::path& base, const Manifest& manifest, CompareMode mode,
                       const std::atomic<bool>& cancel, const Neighbours& neighbours, const CacheFindings* findings)
    : s_(std::make_unique<State>(manifest, mode, cancel)) {
  State& s = *s_;
  ComparePlan& plan = s.plan;
  plan.neighbours = neighbours;
  auto folder = safe_join_mod_folder(base, manifest.folder);
  if (!folder) {
    s.refused_folder = std::move(folder).error();
    return;
  }
  plan.folder = std::move(folder).value();
  const fs::path cache_file = plan.folder / kSyncCacheName;
  struct stat cache_st {};
  // The cache the quick check has just read, while the file is still the
  // one it read; else the file.
  if (findings && findings->table && ::stat(cache_file.c_str(), &cache_st) == 0 &&
      stamp_of(cache_st) == findings->cache) {
    s.previous = findings->table;
  } else {
    cache_st = {};
    s.previous = std::make_shared<const CacheTable>(read_cache_table(cache_file, &cache_st));
  }
  const CacheTable empty;
  const CacheTable& lookup = mode == CompareMode::verify ? empty : *s.previous;
  const std::vector<ManifestFile>& files = manifest.files;

  // The entries whose files the quick check has just seen as they say, when
  // it read this very cache: their files are not looked at again.
  std::vector<bool> as_seen;
  if (findings && mode != CompareMode::verify && findings->cache == stamp_of(cache_st)) {
    as_seen.assign(lookup.entries().size(), true);
    for (const std::string& key : findings->changed)
      if (const CacheTable::Entry* e = lookup.find(key)) as_seen[lookup.index(*e)] = false;
  }

  // Every file's size and time, on every core. The outcome is the serial
  // pass's: the first refused path (in manifest order) ends the comparison
  // unless a file before it fails its hash first.
  s.looks.resize(files.size());
  std::atomic<std::size_t> first_refused{files.size()};
  std::atomic<bool> cancelled{false};
  // Files are looked up from the folder's handle, not each by its whole path.
  const Fd dir{::open(plan.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  look_at_files(files.size(), [&](std::size_t i) {
    if (cancel.load(std::memory_order_relaxed)) {
      cancelled = true;
      return false;
    }
    const ManifestFile& file = files[i];
    Look& look = s.looks[i];
    if (!is_safe_relative(file.path)) {
      look.kind = Look::refused;
      lower_to(first_refused, i);
      return false;
    }
    const CacheTable::Entry* entry = lookup.find(file.path);
    auto attr = entry && !as_seen.empty() && as_seen[lookup.index(*entry)]
                    ? std::optional(FileAttr{false, entry->size, entry->mtime_ms})
                    : attr_at(dir.fd, file.path);
    if (!attr || attr->is_dir || attr->size != file.size) return true;  // fetched, nothing hashed
    look.mtime = attr->mtime;
    if (entry && entry_matches(entry->size, entry->mtime_ms, attr->size, attr->mtime)) {
      look.kind = Look::proven;
      look.entry = entry;
      // The digests are compared here, on every core, while the entry is at
      // hand; what follows only reads the answer.
      const std::string_view cached = lookup.sha256(*entry);
      look.exact = cached == file.sha256;
      look.right = look.exact || same_digest(cached, file.sha256);
    } else {
      look.kind = Look::hash;
    }
    return true;
  });
  s.cancelled = cancelled;
  s.first_refused = first_refused;
  if (s.cancelled) return;

  // The files to hash, in manifest order, up to the first refused path; the
  // helpers start on them at once.
  std::vector<fs::path> to_hash;
  std::vector<std::uint64_t> sizes;
  if (mode != CompareMode::cache_only) {
    for (std::size_t i = 0; i < s.first_refused; ++i) {
      if (s.looks[i].kind != Look::hash) continue;
      to_hash.push_back(plan.folder / files[i].path);
      sizes.push_back(files[i].size);
    }
  }
  s.hashes.emplace(std::move(to_hash), cancel, ThreadBudget::files(), sizes);
}

Comparison::~Comparison() = default;

Result<ComparePlan> Comparison::finish(bool remove_unknown, const HashCallback& on_hash) {
  State& s = *s_;
  if (s.refused_folder) return std::move(*s.refused_folder);
  if (s.cancelled) return core::cancelled();
  const std::atomic<bool>& cancel = s.cancel;
  const CompareMode mode = s.mode;
  const std::vector<ManifestFile>& files = s.manifest.files;
  ComparePlan& plan = s.plan;
  const CacheTable& previous = *s.previous;
  std::vector<Look>& looks = s.looks;
  std::size_t hashed = 0;

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancel.load(std::memory_order_relaxed)) return core::cancelled();
    const ManifestFile& file = files[i];
    Look& look = looks[i];
    if (look.kind == Look::refused) return check_safe_relative(file.path).error();
    if (look.kind == Look::fetch) {
      plan.fetch.push_back(&file);
      continue;
    }
    if (look.kind == Look::proven) {
      // Its digest was compared as it was looked at.
    } else if (mode == CompareMode::cache_only) {
      look.right = same_digest("", file.sha256);
    } else {
      if (on_hash) on_hash(file.path);
      TAVRO_TRY(std::string digest, s.hashes->take(hashed++));
      look.right = same_digest(digest, file.sha256);
    }
    if (!look.right) plan.fetch.push_back(&file);
  }
  // Every digest is taken: the helpers go back to the budget for the listing.
  s.hashes.reset();

  // The listing keeps only what it may remove: a key is known when it is a
  // manifest path, the partial download of one, or the sync cache.
  if (platform::is_existing_dir(plan.folder)) {
    const PathSet paths(files);
    auto known = [&](std::string_view key) {
      if (key == kSyncCacheName || paths.contains(key)) return true;
      return key.ends_with(kPartSuffix) && paths.contains(key.substr(0, key.size() - kPartSuffix.size()));
    };
    auto keep = [&](const std::string& key) { return !known(key) && !plan.neighbours.files.contains(key); };
    TAVRO_CHECK(walk_files(
        plan.folder, &plan.neighbours, keep,
        [&](const std::string& key) {
          if (const CacheTable::Entry* entry = previous.find(key)) {
            plan.carried.insert_or_assign(key, previous.file(*entry));
            plan.unknown.push_back(plan.folder / key);
          } else if (remove_unknown || is_part_name(key)) {
            plan.unknown.push_back(plan.folder / key);
          }
        },
        &plan.folders));
  }
  // The new cache: a file proven right whose previous entry says exactly
  // what its new one would keeps that entry where it was read, so the
  // previous cache is held once and only what changed is made anew. A
  // repeated path keeps its last entry.
  plan.cache = CacheEntries(s.previous);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestFile& file = files[i];
    const Look& look = looks[i];
    if (!look.right) continue;
    // A proven file's entry has its size and time (they proved it).
    const CacheTable::Entry* same = look.entry ? look.entry : previous.find(file.path);
    const bool as_it_was = look.entry ? look.exact
                                      : same && same->size == file.size && same->mtime_ms == look.mtime &&
                                            previous.sha256(*same) == file.sha256;
    if (as_it_was)
      plan.cache.keep(*same);
    else
      plan.cache.insert_or_assign(file.path, CachedFile{file.size, look.mtime, file.sha256});
  }
  return std::move(plan);
}

Result<ComparePlan> compare_files(const fs::path& base, const Manifest& manifest, CompareMode mode,
                                  bool remove_unknown, const std::atomic<bool>& cancel,
                                  const HashCallback& on_hash, const Neighbours& neighbours,
                                  const CacheFindings* findings) {
  return Comparison(base, manifest, mode, cancel, neighbours, findings).finish(remove_unknown, on_hash);
}

}  // namespace tavro::sync
