/*
 * Answers a request of the page's origin from the compiled-in table: resolve_asset picks the
 * entry, brotli_decode unpacks it whole, and serve_asset adds the policy to HTML.
 * document_with_policy builds on serve_asset and writes that policy into the document. Nothing
 * decoded is cached, and a table only views its entries, so the arrays behind it must outlive it.
 */
#include "launcher/shell/assets.h"

#include <brotli/decode.h>

#include <cctype>
#include <memory>

#include "common/url/url.h"

namespace tavro::shell {

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
    : entries_(entries), script_hashes_(script_hashes) {
  // The index points into the entries; for a repeated path, emplace keeps the first one.
  for (const auto& e : entries_) index_.emplace(e.path, &e);
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : it->second;
}

std::string served_content_security_policy(const AssetTable& table) {
  std::string policy(kContentSecurityPolicy);
  // The base policy ends without a semicolon, so the separator comes first.
  policy += "; script-src 'self'";
  for (auto hash : table.script_hashes()) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

std::optional<std::string> percent_decode(std::string_view text) {
  // Steps past each checked escape: in "%2541" only "%25" is an escape, and "41" is plain text.
  for (auto i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    // In "/bad%2" the percent sign is at 4 and the size is 6, so 4 + 2 >= 6 refuses it before
    // reading past the end.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
  }
  return url::percent_decode(text);
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string key = percent_decode(request_path).value_or(std::string(request_path));
  if (key.ends_with("/")) key.pop_back();
  if (key.empty()) key = "/index.html";
  // The last candidate catches unknown paths, so null means the table has no "/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (const AssetEntry* e = table.find(candidate)) return e;
  return nullptr;
}

Result<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return Error("couldn't start the Brotli decoder");
  std::string out;
  out.reserve(size);
  constexpr std::size_t kStep = 4096;
  std::size_t in_left = size;
  const std::uint8_t* in = data;
  for (;;) {
    std::size_t used = out.size();
    out.resize(used + kStep);
    std::size_t out_left = kStep;
    // Taken anew in each pass, since the resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    // Drops the unused part of the step: for 5000 bytes the second pass leaves 3192 free, and 4096
    // + 4096 - 3192 is 5000.
    out.resize(used + kStep - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (in_left != 0) return Error("the compressed asset has bytes after its end");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The decoder had the whole input from the start, so wanting more means truncation.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Error("the compressed asset is cut short");
    return Error("the compressed asset is corrupt")
        .caused_by(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
  const AssetEntry* e = resolve_asset(table, request_path);
  if (!e) return Error("the launcher's page has no index.html");
  auto body = brotli_decode(e->brotli, e->brotli_size);
  if (!body) return std::move(body).error().context("couldn't read " + std::string(e->path));
  AssetResponse r{std::string(e->path), std::string(e->content_type), std::move(*body), std::nullopt};
  if (e->path.ends_with(".html")) r.content_security_policy = served_content_security_policy(table);
  return r;
}

Result<std::string> document_with_policy(const AssetTable& table, std::string_view request_path) {
  auto answer = serve_asset(table, request_path);
  if (!answer) return std::move(answer).error();
  if (!answer->content_security_policy) return Error(answer->path + " is no HTML document");
  std::string& document = answer->body;
  constexpr std::string_view kHead = "<head>";
  auto head = document.find(kHead);
  if (head == std::string::npos) return Error(answer->path + " has no <head>");
  std::string content;
  // The policy goes into a double-quoted attribute, where a bare quote would end it; its single
  // quotes can stay.
  for (char c : *answer->content_security_policy) {
    if (c == '&') content += "&amp;";
    else if (c == '"') content += "&quot;";
    else content += c;
  }
  // A policy in a meta element doesn't cover what comes before it, hence the place right after the
  // tag.
  document.insert(head + kHead.size(),
                  "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content + "\">");
  return std::move(document);
}

}  // namespace tavro::shell
