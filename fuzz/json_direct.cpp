// Records are read straight from the text and written straight to text; the
// document layer does the same work the slow way. The first byte picks the
// record, the rest is its text: both readings must agree on whether it reads
// and on what it holds, and both writings must give the same text. The quick
// check's view of a sync cache gives what the whole reading gives, whenever
// it takes a text, and so does its scan, read in pieces, whenever it reads
// one to its end. The manifest's own decoder (its files in pieces on
// several threads) reads what the reader reads.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "fuzz/fuzz.h"
#include "launcher/service/server_records.h"
#include "launcher/sync/manifest.h"

using namespace tavro;

namespace {

template <class T>
void agree(std::string_view text) {
  json::Reader reader(text);
  T direct{};
  bool direct_ok = json::detail::decode(reader, direct) && reader.finish();
  Result<T> through = Error("not parsed");
  if (auto v = json::parse(text)) through = json::read<T>(*v);
  fuzz::require(direct_ok == through.ok(), "both readings accept the same texts");
  if (!direct_ok) return;
  auto written = json::to_compact(direct);
  auto documented = json::dump_compact(json::write_value(direct));
  fuzz::require(written.ok() == documented.ok(), "both writings accept the same records");
  if (!written.ok()) return;
  fuzz::require(*written == *documented, "both writings give the same text");
  auto other = json::to_compact(*through);
  fuzz::require(other.ok() && *other == *written, "both readings give the same record");
}

// The cache's scan, its text handed over `piece` bytes at a time, reads
// only what reads whole and gives the cache's version and entries (digests
// included) in order.
void scan_agrees(std::string_view text, std::size_t piece) {
  std::size_t at = 0;
  sync::CacheSource source = [&](char* into, std::size_t size) {
    std::size_t n = std::min({size, piece, text.size() - at});
    std::memcpy(into, text.data() + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  std::string version;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>> entries;
  auto end = sync::scan_cache_text(
      source, text.size(),
      [&](std::string_view v) {
        version = v;
        return true;
      },
      [&](const sync::CacheScanEntry& e) {
        entries.emplace_back(std::string(e.key), e.size, e.mtime_ms.value, std::string(e.sha256));
        return true;
      });
  if (end != sync::CacheScan::read) return;
  auto whole = json::from_text<sync::LocalCache>(text);
  fuzz::require(whole.ok(), "the scan reads only a cache that reads whole");
  fuzz::require(version == whole->version && entries.size() == whole->files.size(),
                "the scan has the cache's version and entries");
  auto it = whole->files.begin();
  for (const auto& [key, size, mtime, sha256] : entries) {
    fuzz::require(key == it->first && size == it->second.size && mtime == it->second.mtime_ms.value &&
                      sha256 == it->second.sha256,
                  "each entry of the scan is the cache's, in order");
    ++it;
  }
}

// The manifest's own decoder reads what the record reader reads, as the
// same manifest, however its files are cut in pieces (each byte a candidate
// cut, a few records a piece, one piece) and whether the text comes whole or
// a few bytes at a time.
void manifest_agrees(std::string_view text) {
  sync::Manifest expected{};
  const bool read = json::read_text(text, expected);
  auto same = [&](bool ok, const sync::Manifest& decoded) {
    fuzz::require(ok == read, "the manifest's decoder reads what the reader reads");
    if (!ok) return;
    auto a = json::to_compact(decoded), b = json::to_compact(expected);
    fuzz::require(a.ok() && b.ok() && *a == *b, "the manifest's decoder gives the reader's manifest");
  };
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, 1 + text.size() % 17, std::size_t{1} << 20}) {
    sync::Manifest decoded{};
    same(sync::decode_manifest_text(text, decoded, piece), decoded);
    std::string arriving;
    arriving.reserve(text.size());
    sync::ManifestDecoder decoder(piece);
    const std::size_t step = 1 + piece % 5;
    for (std::size_t at = 0; at < text.size(); at += step) {
      arriving.append(text.substr(at, step));
      decoder.arrived(arriving);
    }
    sync::Manifest arrived{};
    same(decoder.finish(arriving, arrived), arrived);
  }
}

void view_agrees(std::string_view text) {
  scan_agrees(text, text.size() + 1);
  scan_agrees(text, 1 + text.size() % 7);
  auto view = sync::view_cache_text(text);
  if (!view) return;
  auto whole = json::from_text<sync::LocalCache>(text);
  fuzz::require(whole.ok(), "the view takes only a cache that reads whole");
  fuzz::require(view->version == whole->version && view->files.size() == whole->files.size(),
                "the view has the cache's version and entries");
  auto it = whole->files.begin();
  for (const auto& entry : view->files) {
    fuzz::require(entry.key == it->first && entry.size == it->second.size && entry.mtime_ms == it->second.mtime_ms,
                  "each entry of the view is the cache's");
    ++it;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: agree<sync::LocalCache>(text); break;
    case 4: view_agrees(text); break;
    case 1:
      agree<sync::Manifest>(text);
      manifest_agrees(text);
      break;
    case 2: agree<service::ServersResp>(text); break;
    case 3: agree<json::Value>(text); break;
  }
  return 0;
}
