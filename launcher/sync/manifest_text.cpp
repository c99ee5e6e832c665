// A manifest decoded from its text faster than the record reader decodes it,
// with the same answer. A large mod's manifest (24 MB for 200,000 files) was
// a third of a sync that changes one file: one thread took each of its
// records through the general reader, member by member.
#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "common/text/text.h"
#include "launcher/sync/manifest.h"
#include "launcher/sync/pool.h"

namespace tavro::sync {

namespace {

// Helpers beside the calling thread, from the file budget.
constexpr std::size_t kDecodeHelpers = 7;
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

// One record at `i` in `s`: spelt plainly, or through the reader (which
// reads no further than `s`). Moves `i` past it.
bool one_record(std::string_view s, std::size_t& i, ManifestFile& f) {
  if (plain_file(s, i, f)) return true;
  f = ManifestFile{};
  json::Reader r(s.substr(i), json::kMaxDepth - kRecordDepth);
  if (!json::detail::decode(r, f)) return false;
  i += r.offset();
  return true;
}

// After a record at `i`: a "," and the next record's start (false, `i` at
// it), or the "]" that ends the files (true, `i` past it). `ok` goes false
// at anything else.
bool after_record(std::string_view s, std::size_t& i, bool& ok) {
  i = skip_space(s, i);
  ok = i < s.size() && (s[i] == ']' || s[i] == ',');
  if (!ok) return false;
  if (s[i++] == ']') return true;
  i = skip_space(s, i);
  return false;
}

// The first "{" in [from, to) that follows a "," that follows a "}" (spaces
// between): where a record may start. It may as well lie in a string or
// outside the files; the walk over the files tells.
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

}  // namespace

struct ManifestDecoder::State {
  explicit State(std::size_t p) : piece(std::max<std::size_t>(p, 1)) {}

  // The records from a possible record start up to the next one (or, for
  // the last piece, to the end of the text): decoded until the text ends
  // exactly at the next record's start, or the files end.
  struct Piece {
    std::size_t start = 0, limit = 0;
    bool last = false;
    std::vector<ManifestFile> files;
    bool read = false, closed = false;
    std::size_t end = 0;  // where the walk goes on: the next piece, or past the "]"
  };

  const std::size_t piece;
  const char* base = nullptr;  // where the text lies
  bool stopped = false;        // the text moved: nothing more before finish()
  std::size_t looked = 0;      // record starts are looked for from here on
  std::size_t next_cut = 0;    // no piece ends before this
  std::size_t open = std::string_view::npos;  // the start of the piece whose end is not found yet
  std::mutex lock;
  std::deque<Piece> pieces;  // by their starts; they stay where they are as more come
  std::size_t untaken = 0;   // the first piece no thread has taken (under `lock`)
  std::size_t workers = 0;   // helpers taking pieces (under `lock`)
  HelperGroup helpers;       // last: waited for before the rest goes

  // Lets the helpers end and forgets every piece.
  void reset() {
    {
      std::lock_guard g(lock);
      untaken = pieces.size();
    }
    ThreadBudget::files().withdraw(helpers);
    helpers.wait();
    pieces.clear();
    untaken = 0;
    base = nullptr;
    looked = next_cut = 0;
    open = std::string_view::npos;
  }

  Piece* take() {
    std::lock_guard g(lock);
    return untaken < pieces.size() ? &pieces[untaken++] : nullptr;
  }

  void decode(Piece& p) const {
    const std::string_view s(base, p.limit);
    // Room for as many records as the piece can hold (each takes at least
    // 32 bytes and a comma), so none is moved as they come; room not used
    // is never touched.
    p.files.reserve((p.limit - p.start) / 32 + 1);
    std::size_t i = p.start;
    for (;;) {
      if (!one_record(s, i, p.files.emplace_back())) return;
      bool ok = true;
      if (after_record(s, i, ok)) {
        p.closed = true;
        break;
      }
      if (!ok) return;
      if (!p.last && i == s.size()) break;
    }
    p.end = i;
    p.read = true;
  }

  // A helper's work: pieces until none waits.
  void work() {
    for (;;) {
      Piece* p;
      {
        std::lock_guard g(lock);
        if (untaken == pieces.size()) {
          --workers;
          return;
        }
        p = &pieces[untaken++];
      }
      decode(*p);
    }
  }

  void add_piece(std::size_t start, std::size_t limit, bool is_last) {
    std::lock_guard g(lock);
    Piece& p = pieces.emplace_back();
    p.start = start;
    p.limit = limit;
    p.last = is_last;
  }

  // Helpers for the pieces waiting: at once where the budget has them, else
  // as soon as other work gives one back. A manifest fetched while a mod's
  // folder is still being checked arrives with every helper looking at
  // files; its pieces are then decoded as those helpers come free, not left
  // to the fetching thread alone.
  void start_helpers() {
    std::unique_lock g(lock);
    while (workers < kDecodeHelpers && workers < pieces.size() - untaken) {
      ++workers;
      g.unlock();
      ThreadBudget::files().run_soon(helpers, [this] { work(); });
      g.lock();
    }
  }

  // The files array at `at` (spaces before it), walked from its first
  // record with the pieces; `end` gets the place just past it.
  bool walk(std::string_view text, std::size_t at, std::vector<ManifestFile>& out, std::size_t& end) {
    std::size_t i = skip_space(text, at);
    if (i == text.size() || text[i] != '[') return false;
    i = skip_space(text, i + 1);
    if (i < text.size() && text[i] == ']') {
      end = i + 1;
      return true;
    }
    std::deque<std::vector<ManifestFile>> own;  // records the walk decoded itself
    std::vector<std::vector<ManifestFile>*> runs;  // in order
    std::vector<ManifestFile>* open_run = nullptr;
    for (std::size_t k = 0;;) {
      while (k < pieces.size() && pieces[k].start < i) ++k;
      if (k < pieces.size() && pieces[k].start == i && pieces[k].read) {
        Piece& p = pieces[k++];
        runs.push_back(&p.files);
        open_run = nullptr;
        i = p.end;
        if (p.closed) break;
        continue;
      }
      if (!open_run) runs.push_back(open_run = &own.emplace_back());
      if (!one_record(text, i, open_run->emplace_back())) return false;
      bool ok = true;
      if (after_record(text, i, ok)) break;
      if (!ok) return false;
    }
    end = i;
    if (runs.size() == 1) {
      out = std::move(*runs[0]);
      return true;
    }
    std::size_t count = 0;
    for (const auto* run : runs) count += run->size();
    out.clear();
    out.reserve(count);
    for (auto* run : runs) {
      std::move(run->begin(), run->end(), std::back_inserter(out));
      *run = {};
    }
    return true;
  }
};

ManifestDecoder::ManifestDecoder(std::size_t piece) : s_(std::make_unique<State>(piece)) {}

// The helpers read the text: they end before the text may go.
ManifestDecoder::~ManifestDecoder() { s_->reset(); }

void ManifestDecoder::arrived(std::string_view text) {
  State& s = *s_;
  if (s.stopped) return;
  if (text.empty() || (s.base && text.data() != s.base)) {
    // The text moves: nothing more is decoded before finish().
    s.reset();
    s.stopped = true;
    return;
  }
  if (!s.base) s.base = text.data();
  for (;;) {
    const std::size_t c = record_start(text, std::max(s.next_cut, s.looked), text.size());
    if (c == std::string_view::npos) break;
    if (s.open != std::string_view::npos) s.add_piece(s.open, c, false);
    s.open = c;
    s.next_cut = c + s.piece;
    s.looked = c + 1;
  }
  s.looked = std::max(s.looked, text.size());
  s.start_helpers();
}

bool ManifestDecoder::finish(std::string_view text, Manifest& out) {
  State& s = *s_;
  if (s.stopped || (s.base && text.data() != s.base)) {
    // Not the text that arrived: what was decoded of it does not hold.
    s.reset();
    s.stopped = false;
  }
  if (!text.empty()) arrived(text);
  if (s.open != std::string_view::npos) s.add_piece(s.open, text.size(), true);
  // This thread takes what no helper has; then every piece is done, and
  // helpers that never came have nothing left to do.
  while (State::Piece* p = s.take()) s.decode(*p);
  ThreadBudget::files().withdraw(s.helpers);
  s.helpers.wait();

  // The manifest's own members as its record reads them, but its files,
  // which the pieces have decoded.
  json::Reader r(text);
  auto read_field = [&](const auto& field) {
    auto& member = out.*(field.member);
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::vector<ManifestFile>>) {
      std::size_t end = 0;
      const std::size_t at = r.offset();
      if (!s.walk(text, at, member, end)) return false;
      r.skip(end - at);
      return true;
    } else {
      return json::detail::decode_field(r, field, out);
    }
  };
  return json::detail::decode_record<Manifest>(r, read_field) && r.finish();
}

bool decode_manifest_text(std::string_view text, Manifest& out, std::size_t piece) {
  ManifestDecoder decoder(piece);
  decoder.arrived(text);
  return decoder.finish(text, out);
}

bool tavro_json_decode_text(std::string_view text, Manifest& out) {
  return decode_manifest_text(text, out, ManifestDecoder::kPiece);
}

}  // namespace tavro::sync
