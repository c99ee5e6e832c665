// A manifest decoded from its text faster than the record reader decodes it,
// with the same answer. A large mod's manifest (24 MB for 200,000 files) was
// a third of a sync that changes one file: one thread took each of its
// records through the general reader, member by member.
#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>
#include <utility>

#include "common/text/text.h"
#include "launcher/sync/manifest.h"
#include "launcher/sync/pool.h"

namespace tavro::sync {

namespace {

// The files of a large manifest are cut in pieces of about this much text.
constexpr std::size_t kPieceBytes = 1 << 20;
// Helpers beside the calling thread, from the file budget.
constexpr std::size_t kDecodeHelpers = 7;
// How far past a cut the start of a record is looked for; none there, the
// cut is dropped.
constexpr std::size_t kStartSearch = 64 * 1024;
// A record lies this deep in the text: inside the manifest and its files.
constexpr int kRecordDepth = 2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// A string token at `i` whose text is its value as it stands: no escape, no
// control character, other bytes well-formed UTF-8 (the reader gives
// exactly these bytes). Moves `i` past it.
bool plain_string(std::string_view s, std::size_t& i, std::string_view& out) {
  if (i >= s.size() || s[i] != '"') return false;
  std::size_t j = i + 1;
  for (;;) {
    j = json::plain_run_end(s, j);
    if (j >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[j]);
    if (c == '"') break;
    if (c < 0x80) return false;
    const std::size_t n = text::utf8_sequence_length(s, j);
    if (n == 0) return false;
    j += n;
  }
  out = s.substr(i + 1, j - i - 1);
  i = j + 1;
  return true;
}

// An integer token of at most 19 digits (64 bits hold it) with no sign, no
// leading zero and no fraction or exponent after it.
bool plain_size(std::string_view s, std::size_t& i, std::uint64_t& out) {
  std::size_t j = i;
  std::uint64_t v = 0;
  for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
    if (j - i == 19) return false;
    v = v * 10 + static_cast<unsigned>(s[j] - '0');
  }
  if (j == i || (j - i > 1 && s[i] == '0')) return false;
  if (j < s.size() && (s[j] == '.' || s[j] == 'e' || s[j] == 'E')) return false;
  out = v;
  i = j;
  return true;
}

// One file record spelt plainly: "path", "size" and "sha256" once each, in
// any order and nothing else, plain strings and a plain size, spaces
// anywhere between. What it takes the reader reads the same; anything else
// (escapes, other members, any fault) is left to the reader.
bool plain_file(std::string_view s, std::size_t& i, ManifestFile& f) {
  std::size_t j = i;
  if (j >= s.size() || s[j] != '{') return false;
  j = skip_space(s, j + 1);
  bool path = false, size = false, sha256 = false;
  for (;;) {
    std::string_view key, value;
    if (!plain_string(s, j, key)) return false;
    j = skip_space(s, j);
    if (j >= s.size() || s[j] != ':') return false;
    j = skip_space(s, j + 1);
    if (key == "path") {
      if (std::exchange(path, true) || !plain_string(s, j, value)) return false;
      f.path.assign(value);
    } else if (key == "size") {
      if (std::exchange(size, true) || !plain_size(s, j, f.size)) return false;
    } else if (key == "sha256") {
      if (std::exchange(sha256, true) || !plain_string(s, j, value)) return false;
      f.sha256.assign(value);
    } else {
      return false;
    }
    j = skip_space(s, j);
    if (j >= s.size()) return false;
    if (s[j] == '}') break;
    if (s[j] != ',') return false;
    j = skip_space(s, j + 1);
  }
  if (!path || !size || !sha256) return false;
  i = j + 1;
  return true;
}

// Decodes the records of the files array from `i`, where one starts, in `s`:
// to the end of the array (`closed`, `end` just past its "]"), or, when `s`
// is a piece that others follow, to where the next record starts exactly at
// the end of `s` (`end` = its size). Anything else fails: a record that
// does not read, or a piece whose end falls elsewhere (inside a record, or
// in a string: no record starts there).
bool decode_records(std::string_view s, std::size_t i, bool last, std::vector<ManifestFile>& out, std::size_t& end,
                    bool& closed) {
  for (;;) {
    ManifestFile& f = out.emplace_back();
    if (!plain_file(s, i, f)) {
      f = ManifestFile{};
      json::Reader r(s.substr(i), json::kMaxDepth - kRecordDepth);
      if (!json::detail::decode(r, f)) return false;
      i += r.offset();
    }
    i = skip_space(s, i);
    if (i == s.size()) return false;
    if (s[i] == ']') {
      closed = true;
      end = i + 1;
      return true;
    }
    if (s[i] != ',') return false;
    i = skip_space(s, i + 1);
    if (!last && i == s.size()) {
      closed = false;
      end = i;
      return true;
    }
  }
}

// The first "{" in [from, to) that follows a "," that follows a "}" (spaces
// between): where a record may start. It may also lie in a string; the
// decoding tells.
std::size_t record_start(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; (i = s.find('{', i)) < to; ++i) {
    std::size_t j = i;
    while (j > 0 && is_space(s[j - 1])) --j;
    if (j == 0 || s[j - 1] != ',') continue;
    --j;
    while (j > 0 && is_space(s[j - 1])) --j;
    if (j > 0 && s[j - 1] == '}') return i;
  }
  return std::string_view::npos;
}

// The files array at `at` (spaces before it); `end` gets the place just past
// it. The records are cut in pieces at record starts found after every
// `piece` bytes and decoded at once, the pieces on the calling thread and
// helpers. The first piece starts at the first record; a piece that ends
// exactly where the next starts proves that one started at a record (its
// decoding is the reader's from the array's start on), until one reaches
// the end of the array. Should a piece fail (a cut fell inside a record and
// cut it short, or the text is at fault), the records are decoded again in
// one piece, which is the reader's answer.
bool decode_files(std::string_view text, std::size_t at, std::size_t piece, std::vector<ManifestFile>& out,
                  std::size_t& end) {
  std::size_t i = skip_space(text, at);
  if (i == text.size() || text[i] != '[') return false;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == ']') {
    end = i + 1;
    return true;
  }
  std::vector<std::size_t> starts{i};
  for (std::size_t cut = i + std::max<std::size_t>(piece, 1); cut < text.size();) {
    const std::size_t to = std::min(text.size(), cut + kStartSearch);
    const std::size_t next = record_start(text, cut, to);
    if (next == std::string_view::npos) {
      cut = to;
      continue;
    }
    starts.push_back(next);
    cut = next + std::max<std::size_t>(piece, 1);
  }

  struct Piece {
    std::vector<ManifestFile> files;
    bool read = false, closed = false;
    std::size_t end = 0;
  };
  std::vector<Piece> pieces(starts.size());
  auto decode_piece = [&](std::size_t k) {
    const bool last = k + 1 == starts.size();
    const std::string_view s = last ? text : text.substr(0, starts[k + 1]);
    Piece& p = pieces[k];
    // Room for as many records as the piece can hold (each takes at least
    // 32 bytes and a comma), so none is moved as they come; room not used
    // is never touched.
    p.files.reserve((s.size() - starts[k]) / 32 + 1);
    p.read = decode_records(s, starts[k], last, p.files, p.end, p.closed);
  };
  run_shared(starts.size(), ThreadBudget::files(), kDecodeHelpers, decode_piece);

  std::size_t count = 0, used = 0;
  for (; used < pieces.size() && pieces[used].read; ++used) {
    count += pieces[used].files.size();
    if (pieces[used].closed) break;
  }
  if (used == pieces.size() || !pieces[used].read) {
    bool closed = false;
    out.clear();
    return decode_records(text, starts[0], true, out, end, closed);
  }
  end = pieces[used].end;
  if (used == 0) {
    out = std::move(pieces[0].files);
    return true;
  }
  out.clear();
  out.reserve(count);
  for (std::size_t k = 0; k <= used; ++k) {
    std::move(pieces[k].files.begin(), pieces[k].files.end(), std::back_inserter(out));
    pieces[k].files = {};
  }
  return true;
}

}  // namespace

bool decode_manifest_text(std::string_view text, Manifest& out, std::size_t piece) {
  // The manifest's own members as its record reads them, but its files.
  constexpr auto fs = json::detail::record_fields<Manifest>();
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
  json::Reader r(text);
  json::Reader::Scope scope;
  if (!r.begin_object(scope)) return false;
  bool seen[n] = {};
  std::set<std::string> others;  // keys no member has: a repeated one fails too
  std::string_view key;
  std::string scratch;
  for (bool more;;) {
    if (!r.member(scope, key, scratch, more)) return false;
    if (!more) break;
    bool matched = false, ok = true;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          auto one = [&](const auto& field) {
            if (!matched && field.key == key) {
              matched = true;
              if (std::exchange(seen[i], true)) {
                ok = false;
              } else if constexpr (std::is_same_v<std::decay_t<decltype(out.*(field.member))>,
                                                  std::vector<ManifestFile>>) {
                std::size_t end = 0;
                const std::size_t at = r.offset();
                ok = decode_files(text, at, piece, out.*(field.member), end);
                if (ok) r.skip(end - at);
              } else {
                ok = json::detail::decode_field(r, field, out);
              }
            }
            ++i;
          };
          (one(f), ...);
        },
        fs);
    if (!ok) return false;
    if (!matched) {
      json::Value skipped;
      if (!others.insert(std::string(key)).second || !r.value(skipped)) return false;
    }
  }
  bool complete = true;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((complete = complete && (seen[i] || f.presence != json::Presence::required), ++i), ...);
      },
      fs);
  return complete && r.finish();
}

bool tavro_json_decode_text(std::string_view text, Manifest& out) { return decode_manifest_text(text, out, kPieceBytes); }

}  // namespace tavro::sync
