#include "launcher/sync/manifest.h"

#include "common/text/text.h"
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

// The fewest bytes one entry takes in a text: `"":{"size":0,"mtime_ms":0,"sha256":""}` and a comma.
constexpr std::size_t kLeastEntryText = 39;

// An entry as the launcher writes it, `{"size":N,"mtime_ms":N,"sha256":"…"}`,
// read in one pass over its bytes: what it takes, view_entry reads the same
// way. The bytes it took, or 0 for any other spelling (white space, escapes,
// other members, leading zeros, numbers of 20 digits and more), which is
// left to view_entry.
std::size_t launcher_entry(std::string_view s, CacheView::Entry& entry) {
  std::size_t i = 0;
  auto word = [&](std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  // An integer token of at most 19 digits, which 64 bits always hold.
  auto number = [&](std::uint64_t& out) {
    const std::size_t start = i;
    std::uint64_t v = 0;
    for (; i < s.size() && i - start < 20 && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 19 || (digits > 1 && s[start] == '0')) return false;
    out = v;
    return true;
  };
  if (!word(R"({"size":)") || !number(entry.size) || !word(R"(,"mtime_ms":)") || !number(entry.mtime_ms.value) ||
      !word(R"(,"sha256":")"))
    return 0;
  i = json::plain_run_end(s, i);
  return word(R"("})") ? i : 0;
}

bool view_files(json::Reader& r, CacheView& view, const CacheViewWatch& watch) {
  json::Reader::Scope scope;
  if (!r.begin_object(scope)) return false;
  std::string key_scratch, scratch;
  std::string_view key;
  for (bool more;;) {
    if (!r.member(scope, key, key_scratch, more)) return false;
    if (!more) return !watch.entries || watch.entries(view);
    if (key.data() == key_scratch.data()) key = view.decoded.emplace_back(key_scratch);
    // Out of order or repeated: the map's own reading decides.
    if (!view.files.empty() && !(view.files.back().key < key)) return false;
    CacheView::Entry& entry = view.files.emplace_back();
    entry.key = key;
    if (std::size_t n = launcher_entry(r.rest(), entry))
      r.skip_plain(n);
    else if (!view_entry(r, entry, scratch))
      return false;
    if (watch.entries && view.files.size() % watch.step == 0 && !watch.entries(view)) return false;
  }
}

}  // namespace

std::optional<CacheView> view_cache_text(std::string_view text, const CacheViewWatch& watch) {
  json::Reader r(text);
  json::Reader::Scope scope;
  if (!r.begin_object(scope)) return std::nullopt;
  CacheView view;
  view.files.reserve(text.size() / kLeastEntryText + 1);
  bool version = false, files = false;
  std::set<std::string> others;
  std::string key;
  for (bool more;;) {
    if (!r.member(scope, key, more)) return std::nullopt;
    if (!more) break;
    if (key == "version") {
      if (std::exchange(version, true) || !r.string(view.version)) return std::nullopt;
      if (watch.version && !watch.version(view.version)) return std::nullopt;
    } else if (key == "files") {
      if (std::exchange(files, true) || !view_files(r, view, watch)) return std::nullopt;
    } else {
      json::Value skipped;
      if (!others.insert(key).second || !r.value(skipped)) return std::nullopt;
    }
  }
  if (!version || !files || !r.finish()) return std::nullopt;
  return view;
}

LocalCache read_cache_file(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return {};
  auto cache = json::from_text<LocalCache>(*text);
  if (!cache) return {};
  return std::move(cache).value();
}

LocalCache read_local_cache(const fs::path& folder) { return read_cache_file(folder / kSyncCacheName); }

Status write_local_cache(const fs::path& file, const LocalCache& cache) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error(platform::os_error_text(ec.value()));
  fs::path temp = file;
  temp += ".tmp";
  // Written as it is made: a cache of 200,000 files is never held as text too.
  return platform::replace_file_with(file, temp, [&](const platform::Writer& write) -> Status {
    json::TextWriter text(write);
    json::write_text(text, cache);
    if (!text.ok()) return json::to_compact(cache).error();  // the refusal, worded as everywhere
    text.finish();
    return {};
  });
}

MtimeMs file_mtime_ms(const struct stat& st) {
  // Cache times are defined on 100-ns file times, so round down to those
  // first; the Windows launcher writes the same values for the same file.
  __int128 intervals = static_cast<__int128>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
  if (intervals <= 0) return {0};
  __int128 ms = intervals / 10'000;
  if (ms >= static_cast<__int128>(kUnmatchedMtime)) return {kUnmatchedMtime};
  return {static_cast<std::uint64_t>(ms)};
}

bool entry_matches(const CachedFile& entry, std::uint64_t size, MtimeMs mtime) {
  return mtime.value != kUnmatchedMtime && entry.size == size && entry.mtime_ms == mtime;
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
  return text::starts_with_ascii_ci(piece, ".tavro-") || ends_with_ascii_ci(piece, kPartSuffix);
}

bool plain_name(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == ".." || launcher_name(piece)) return false;
  return piece.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

}  // namespace

bool is_safe_relative(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    if (!plain_name(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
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
