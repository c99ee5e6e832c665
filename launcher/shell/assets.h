// The page's files, compiled into the launcher as a Brotli-compressed table,
// and how one request of the page's origin is answered from it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace tavro::shell {

struct AssetEntry {
  std::string_view path;  // absolute URL path, "/index.html"
  std::string_view content_type;
  const unsigned char* brotli;
  std::size_t brotli_size;
};

// A generated table (see cmake/embed_assets.cmake) with the CSP hash sources
// of its scripts ("'sha256-<base64>'").
class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes);

  const AssetEntry* find(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::unordered_map<std::string_view, const AssetEntry*> index_;
};

// The launcher's page (ui/dist, or the fixture page before the page exists).
const AssetTable& page_assets();

// The policy every HTML answer carries, before the script hashes are added.
// The page reaches the shell only through WebKit's script message handler,
// which is no connection, so it may connect nowhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'none'";

// The served policy: the base policy with a "script-src" of 'self' and the
// table's script hashes.
std::string served_content_security_policy(const AssetTable& table);

// Decodes percent-escapes; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The entry a request path is answered with: the path decoded, one trailing
// "/" dropped, "" meaning "/index.html"; then the path itself, with ".html",
// with "/index.html", and last "/index.html".
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path);

// Brotli-decodes a whole buffer.
Result<std::string> brotli_decode(const unsigned char* data, std::size_t size);

struct AssetResponse {
  std::string path;  // the key that was served
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

// Answers one request of the page's origin. Fails only when the table has no
// "/index.html" or an entry does not decode.
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path);

// The document a load of `request_path` is answered with, for handing to
// WebKit with the load itself: its HTML answer with the content policy as
// the first element of its head, since a document handed over this way
// carries no response headers. Fails when the answer is no HTML document
// with a head.
Result<std::string> document_with_policy(const AssetTable& table, std::string_view request_path);

}  // namespace tavro::shell
