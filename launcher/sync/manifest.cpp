#include "launcher/sync/manifest.h"

#include "common/text/text.h"

#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "launcher/platform/files.h"

namespace tavro::sync {

Status tavro_json_read(const json::Value& v, MtimeMs& out) {
  if (v.is_integer() && v.as_integer().overflow && !v.as_integer().negative) {
    out.value = kUnmatchedMtime;
    return {};
  }
  return json::read_integer(v, out.value);
}

json::Out tavro_json_write(const MtimeMs& m) { return json::Out(m.value); }

namespace {

// One cache entry as the rules of CachedFile read it: each member once,
// unknown members skipped, "size" an unsigned 64-bit integer, "mtime_ms" as
// its own reading has it, "sha256" a string (only checked).
bool view_entry(json::Reader& r, CacheView::Entry& entry, std::string& scratch) {
  json::Reader::Scope scope;
  if (!r.begin_object(scope)) return false;
  bool size = false, mtime = false, sha = false;
  std::set<std::string> others;
  std::string_view key, digest;
  std::string key_scratch;
  for (bool more;;) {
    if (!r.member(scope, key, key_scratch, more)) return false;
    if (!more) break;
    json::Integer n;
    if (key == "size") {
      if (std::exchange(size, true) || !r.integer(n) || !json::integer_fits(n, entry.size)) return false;
    } else if (key == "mtime_ms") {
      if (std::exchange(mtime, true) || !r.integer(n)) return false;
      if (n.overflow && !n.negative)
        entry.mtime_ms.value = kUnmatchedMtime;
      else if (!json::integer_fits(n, entry.mtime_ms.value))
        return false;
    } else if (key == "sha256") {
      if (std::exchange(sha, true) || !r.string(digest, scratch)) return false;
    } else {
      json::Value skipped;
      if (!others.insert(std::string(key)).second || !r.value(skipped)) return false;
    }
  }
  return size && mtime && sha;
}

// Pieces of a cache text in the launcher's own spelling, each read at `i`
// of `s` and moving `i` past itself: kTaken, kShort when `s` ends before
// the piece does (more text may complete it), kOther when the text is
// spelled otherwise.
enum Piece { kOther, kShort, kTaken };

Piece word(std::string_view s, std::size_t& i, std::string_view w) {
  std::string_view have = s.substr(i, w.size());
  if (have != w.substr(0, have.size())) return kOther;
  if (have.size() < w.size()) return kShort;
  i += w.size();
  return kTaken;
}

// An integer token of at most 19 digits, which 64 bits always hold.
Piece number(std::string_view s, std::size_t& i, std::uint64_t& out) {
  const std::size_t start = i;
  std::uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (i - start == 19) return kOther;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (i == s.size()) return kShort;
  if (i == start || (i - start > 1 && s[start] == '0')) return kOther;
  out = v;
  return kTaken;
}

// A string without escapes or control characters whose other bytes are
// well-formed UTF-8: the JSON reader gives exactly its bytes.
Piece plain_string(std::string_view s, std::size_t& i, std::string_view& out) {
  if (i == s.size()) return kShort;
  if (s[i] != '"') return kOther;
  std::size_t j = i + 1;
  for (;;) {
    j = json::plain_run_end(s, j);
    if (j == s.size()) return kShort;
    const auto c = static_cast<unsigned char>(s[j]);
    if (c == '"') break;
    if (c < 0x80) return kOther;
    const std::size_t n = text::utf8_sequence_length(s, j);
    if (n == 0) return s.size() - j < 4 ? kShort : kOther;  // a sequence may be cut off
    j += n;
  }
  out = s.substr(i + 1, j - i - 1);
  i = j + 1;
  return kTaken;
}

// `{"size":N,"mtime_ms":N,"sha256":"…"}`.
Piece entry_value(std::string_view s, std::size_t& i, std::uint64_t& size, MtimeMs& mtime, std::string_view& digest) {
  Piece p = word(s, i, R"({"size":)");
  if (p == kTaken) p = number(s, i, size);
  if (p == kTaken) p = word(s, i, R"(,"mtime_ms":)");
  if (p == kTaken) p = number(s, i, mtime.value);
  if (p == kTaken) p = word(s, i, R"(,"sha256":)");
  if (p == kTaken) p = plain_string(s, i, digest);
  if (p == kTaken) p = word(s, i, "}");
  return p;
}

bool view_files(json::Reader& r, CacheView& view) {
  json::Reader::Scope scope;
  if (!r.begin_object(scope)) return false;
  std::string key_scratch, scratch;
  std::string_view key;
  for (bool more;;) {
    if (!r.member(scope, key, key_scratch, more)) return false;
    if (!more) return true;
    if (key.data() == key_scratch.data()) key = view.decoded.emplace_back(key_scratch);
    // Out of order or repeated: the map's own reading decides.
    if (!view.files.empty() && !(view.files.back().key < key)) return false;
    CacheView::Entry& entry = view.files.emplace_back();
    entry.key = key;
    // The launcher's own spelling in one pass; any other through the reader.
    std::string_view rest = r.rest();
    std::size_t taken = 0;
    std::string_view digest;
    if (entry_value(rest, taken, entry.size, entry.mtime_ms, digest) == kTaken)
      r.skip_plain(taken);
    else if (!view_entry(r, entry, scratch))
      return false;
  }
}

}  // namespace

std::optional<CacheView> view_cache_text(std::string_view text) {
  json::Reader r(text);
  json::Reader::Scope scope;
  if (!r.begin_object(scope)) return std::nullopt;
  CacheView view;
  bool version = false, files = false;
  std::set<std::string> others;
  std::string key;
  for (bool more;;) {
    if (!r.member(scope, key, more)) return std::nullopt;
    if (!more) break;
    if (key == "version") {
      if (std::exchange(version, true) || !r.string(view.version)) return std::nullopt;
    } else if (key == "files") {
      if (std::exchange(files, true) || !view_files(r, view)) return std::nullopt;
    } else {
      json::Value skipped;
      if (!others.insert(key).second || !r.value(skipped)) return std::nullopt;
    }
  }
  if (!version || !files || !r.finish()) return std::nullopt;
  return view;
}

namespace {

// The room a cache text is read in: a large cache passes through in blocks
// of this size, and only a piece longer than that (a very long key) needs
// more. A smaller text gets room for itself only.
constexpr std::size_t kScanBlock = 256 * 1024;

class Scanner {
 public:
  Scanner(const CacheSource& source, std::size_t size) : source_(source), buf_(std::min(size, kScanBlock), '\0') {}

  // Runs `piece` over the text not yet taken until it takes some (true) or
  // finds the text spelled otherwise (false); more is read when it runs out.
  template <class Piece>
  bool take(const Piece& piece) {
    for (;;) {
      std::size_t i = 0;
      switch (piece(std::string_view(buf_.data() + begin_, end_ - begin_), i)) {
        case kTaken: begin_ += i; return true;
        case kOther: return false;
        case kShort: if (eof_ || !fill()) return false;
      }
    }
  }
  // Whether the text has ended with what was taken.
  bool at_end() {
    while (begin_ == end_ && !eof_)
      if (!fill()) return false;
    return begin_ == end_;
  }

 private:
  bool fill() {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ == buf_.size()) buf_.resize(std::max(buf_.size() * 2, kScanBlock));
    std::ptrdiff_t got = source_(buf_.data() + end_, buf_.size() - end_);
    if (got < 0) return false;
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
    return true;
  }

  const CacheSource& source_;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;  // the text read and not yet taken
  bool eof_ = false;
};

}  // namespace

CacheScan scan_cache_text(const CacheSource& source, std::size_t size,
                          const std::function<bool(std::string_view)>& version,
                          const std::function<bool(const CacheScanEntry&)>& entry) {
  // One byte more than the text, so its end shows in the first read.
  Scanner in(source, size + 1);
  std::string_view v;
  bool empty = false;
  if (!in.take([&](std::string_view s, std::size_t& i) {
        Piece p = word(s, i, R"({"version":)");
        if (p == kTaken) p = plain_string(s, i, v);
        if (p == kTaken) p = word(s, i, R"(,"files":{)");
        if (p == kTaken && i < s.size() && s[i] == '}') {
          empty = true;
          ++i;
        } else if (p == kTaken && i == s.size()) {
          p = kShort;  // whether the files are empty shows with the next byte
        }
        return p;
      }))
    return CacheScan::other;
  if (!version(v)) return CacheScan::stopped;
  std::string previous;
  bool first = true;
  CacheScanEntry e;
  for (bool more = !empty; more;) {
    if (!in.take([&](std::string_view s, std::size_t& i) {
          Piece p = plain_string(s, i, e.key);
          if (p == kTaken) p = word(s, i, ":");
          if (p == kTaken) p = entry_value(s, i, e.size, e.mtime_ms, e.sha256);
          if (p != kTaken) return p;
          if (i == s.size()) return kShort;
          if (s[i] != ',' && s[i] != '}') return kOther;
          more = s[i++] == ',';
          return kTaken;
        }))
      return CacheScan::other;
    // Out of order or repeated: the map's own reading decides.
    if (!first && !(previous < e.key)) return CacheScan::other;
    first = false;
    previous.assign(e.key);
    if (!entry(e)) return CacheScan::stopped;
  }
  if (!in.take([](std::string_view s, std::size_t& i) { return word(s, i, "}"); }) || !in.at_end())
    return CacheScan::other;
  return CacheScan::read;
}

LocalCache read_cache_file(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return {};
  auto cache = json::from_text<LocalCache>(*text);
  if (!cache) return {};
  return std::move(cache).value();
}

LocalCache read_local_cache(const fs::path& folder) { return read_cache_file(folder / kSyncCacheName); }

MtimeMs file_mtime_ms(const struct stat& st) {
  // Cache times are defined on 100-ns file times, so round down to those
  // first; the Windows launcher writes the same values for the same file.
  __int128 intervals = static_cast<__int128>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
  if (intervals <= 0) return {0};
  __int128 ms = intervals / 10'000;
  if (ms >= static_cast<__int128>(kUnmatchedMtime)) return {kUnmatchedMtime};
  return {static_cast<std::uint64_t>(ms)};
}

bool entry_matches(std::uint64_t entry_size, MtimeMs entry_mtime, std::uint64_t size, MtimeMs mtime) {
  return mtime.value != kUnmatchedMtime && entry_size == size && entry_mtime == mtime;
}

bool entry_matches(const CachedFile& entry, std::uint64_t size, MtimeMs mtime) {
  return entry_matches(entry.size, entry.mtime_ms, size, mtime);
}

namespace {

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::starts_with_ascii_ci(s.substr(s.size() - suffix.size()), suffix);
}

// What the launcher itself keeps in a mod folder: the sync cache and its
// temporary file, the linked caches, partial downloads, and anything else it
// marks ".tavro-". A service that lists one would have the launcher fetch
// over its own files (letter case ignored, as on Windows).
bool launcher_name(std::string_view piece) {
  // Most names have no "." where either mark would begin one.
  const bool own_prefix = piece.size() >= 7 && piece[0] == '.' && text::starts_with_ascii_ci(piece, ".tavro-");
  const bool part = piece.size() >= kPartSuffix.size() && piece[piece.size() - kPartSuffix.size()] == '.' &&
                    ends_with_ascii_ci(piece, kPartSuffix);
  return own_prefix || part;
}

// A level whose bytes the caller has already found free of "\", ":" and NUL.
bool plain_name(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." && !launcher_name(piece);
}

// The bytes that end a level ("/") or make a path unsafe wherever they are.
constexpr std::array<bool, 256> kPathMarks = [] {
  std::array<bool, 256> marks{};
  for (unsigned char c : {'/', '\\', ':', '\0'}) marks[c] = true;
  return marks;
}();

}  // namespace

// One pass over the bytes: every file of a mod goes through here at each
// look (the quick check, the comparison, the queue), and a search of the
// three refused bytes for each byte of the path was a third of a no-change
// check's own work.
bool is_safe_relative(std::string_view rel) {
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    if (i < rel.size() && !kPathMarks[static_cast<unsigned char>(rel[i])]) continue;
    if (i < rel.size() && rel[i] != '/') return false;
    if (!plain_name(rel.substr(start, i - start))) return false;
    if (i == rel.size()) return true;
    start = i + 1;
  }
}

Status check_safe_relative(std::string_view rel) {
  if (!is_safe_relative(rel)) return Error("the server sent an unsafe path: " + std::string(rel));
  return {};
}

Result<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  TAVRO_CHECK(check_safe_relative(rel));
  // Every level is a plain name, so joining the text as it stands adds
  // exactly those levels.
  return base / fs::path(rel);
}

Result<fs::path> safe_join_mod_folder(const fs::path& base, std::string_view folder) {
  if (folder.find(';') != std::string_view::npos)
    return Error("the server sent an unsafe path: " + std::string(folder));
  return safe_join(base, folder);
}

fs::path part_path(const fs::path& target) {
  fs::path p = target;
  p += kPartSuffix;
  return p;
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tavro::sync
