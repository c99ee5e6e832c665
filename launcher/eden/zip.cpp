/*
 * Writes and reads ZIP archives in memory by two separate routes. The writer hands entries to
 * libzip, which reads their bytes only when finish() closes the archive; the result is then read
 * back from a buffer source the writer has kept. The reader finds the end record, follows the
 * ZIP64 records when a classic place is full, and turns the central directory into a list of
 * entries. Reading an entry goes from that list to its local header, then unpacks the data piece
 * by piece into a sink while its length and CRC-32 are checked.
 */
#include "launcher/eden/zip.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "common/text/text.h"

namespace tavro::eden {

namespace {

// A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 0x21
// is year 0, month 1, day 1.
constexpr zip_uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
// The Unix mode sits in the upper 16 bits of the external attributes: 0100000 for a regular file
// plus the permissions 0644.
constexpr zip_uint32_t kRegularFile0644 = 0100644u << 16;
constexpr zip_uint32_t kUnixTypeMask = 0170000u;
constexpr zip_uint32_t kUnixSymlink = 0120000u;

std::string error_text(zip_error_t* e) { return zip_error_strerror(e); }
std::string archive_error(::zip* za) { return zip_strerror(za); }

// An archive without entries: only the end of central directory record.
std::string empty_archive() {
  std::string out("PK\x05\x06", 4);
  // With the 4 bytes of the signature these make 22, the size of an end record without a comment;
  // zeros mean no disks, no entries and an empty directory.
  out.append(18, '\0');
  return out;
}

}  // namespace

struct ZipWriter::State {
  zip_source_t* buffer = nullptr;  // where the archive is written
  ::zip* za = nullptr;
  // A deque, because adding at its end leaves the earlier strings where they are, and libzip holds
  // pointers to their bytes until the close.
  std::deque<std::string> data;  // entries' bytes, read when the archive is closed
  // Why opening failed. It stays empty otherwise, which is how add() and finish() tell a writer
  // that never opened from one already finished.
  std::string failure;
  bool any = false;
};

ZipWriter::ZipWriter() : s_(std::make_unique<State>()) {
  zip_error_t e;
  zip_error_init(&e);
  s_->buffer = zip_source_buffer_create(nullptr, 0, 0, &e);
  if (s_->buffer) {
    // The archive takes over one reference to the source and drops it when it is closed or
    // discarded. This second one keeps the buffer alive for finish() to read, and the destructor
    // frees it.
    zip_source_keep(s_->buffer);
    s_->za = zip_open_from_source(s_->buffer, ZIP_TRUNCATE, &e);
  }
  if (!s_->za) s_->failure = error_text(&e);
  zip_error_fini(&e);
}

ZipWriter::~ZipWriter() {
  // Reached when finish() was not called or its close failed. The archive goes first, while the
  // entries' bytes it points to still exist.
  if (s_->za) zip_discard(s_->za);
  if (s_->buffer) zip_source_free(s_->buffer);
}

Status ZipWriter::add(const std::string& name, std::string data) {
  if (!s_->za) return Error(s_->failure.empty() ? "the archive is already finished" : s_->failure);
  const std::string& kept = s_->data.emplace_back(std::move(data));
  // The last 0 tells libzip not to free the bytes; they stay owned by the deque.
  zip_source_t* src = zip_source_buffer(s_->za, kept.data(), kept.size(), 0);
  if (!src) return Error(archive_error(s_->za));
  // With the overwrite flag a repeated name replaces the earlier entry instead of failing.
  zip_int64_t index = zip_file_add(s_->za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // A source passes to the archive only when zip_file_add succeeds, so after a failure it has to
    // be freed here, and only here.
    zip_source_free(src);
    return Error(archive_error(s_->za));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(s_->za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_dostime(s_->za, i, 0, kDosDate1980, 0) != 0 ||
      zip_file_set_external_attributes(s_->za, i, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0)
    return Error(archive_error(s_->za));
  s_->any = true;
  return {};
}

Result<std::string> ZipWriter::finish() {
  if (!s_->za) return Error(s_->failure.empty() ? "the archive is already finished" : s_->failure);
  // By default libzip writes nothing for an archive without entries, so its bytes are made by
  // hand.
  if (!s_->any) {
    zip_discard(s_->za);
    s_->za = nullptr;
    return empty_archive();
  }
  // The entries are compressed and written here, so their errors show up now rather than in add().
  // After a failure the archive is still open and the destructor discards it.
  if (zip_close(s_->za) != 0) return Error(archive_error(s_->za));
  // A successful close has freed the archive. The null pointer marks the writer as finished, and
  // only now may the entries' bytes go.
  s_->za = nullptr;
  s_->data.clear();
  zip_source_t* src = s_->buffer;
  if (zip_source_open(src) != 0) return Error(error_text(zip_source_error(src)));
  std::string out;
  char chunk[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(src, chunk, sizeof chunk);
    if (n < 0) {
      zip_source_close(src);
      return Error(error_text(zip_source_error(src)));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(src);
  return out;
}

// ---- reading

namespace {

// Signatures as little-endian numbers: 0x04034b50 is stored as the bytes 50 4b 03 04, "PK" and
// then 3 and 4.
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint8_t kMadeByUnix = 3;
constexpr std::size_t kPiece = 64 * 1024;

// The upper half of code page 437 as Unicode; the lower half is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Every byte stands for one character, so this can't fail: 0x82 is index 2 of the table, U+00E9,
// and goes out as two bytes of UTF-8.
std::string from_cp437(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      text::append_utf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

// Passing the result back in as `crc` carries on over the next piece, so an entry can be checked
// without being held whole.
std::uint32_t crc32_of(std::string_view bytes, std::uint32_t crc = 0) {
  // zlib takes a 32-bit length.
  while (!bytes.empty()) {
    auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n));
    bytes.remove_prefix(n);
  }
  return crc;
}

// Little-endian fields at a position, failing softly past the end.
class Fields {
 public:
  Fields(std::string_view bytes, std::size_t at) : b_(bytes), at_(at) {}
  // A field of `width` bytes, at most 8.
  std::uint64_t take(std::size_t width) {
    // Subtracting from the size instead of adding to the position keeps a large width from
    // wrapping round. Once a read fails, all later ones give 0 or nothing, so a caller can read a
    // whole header and ask ok() once.
    if (!ok_ || at_ > b_.size() || b_.size() - at_ < width) {
      ok_ = false;
      return 0;
    }
    // The first byte is the lowest: 50 4b 05 06 gives 0x06054b50, the end record's signature.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b_[at_ + i])) << (8 * i);
    at_ += width;
    return v;
  }
  std::string_view bytes(std::uint64_t n) {
    if (!ok_ || at_ > b_.size() || b_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    auto out = b_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }

 private:
  std::string_view b_;
  std::size_t at_;
  bool ok_ = true;
};

// The extra field with this id, if any.
std::optional<std::string_view> extra_field(std::string_view extra, std::uint16_t id) {
  // Walks records of a 2-byte id, a 2-byte length and the data. The first match wins; a record
  // that runs past the end before a match gives no result, and fewer than 4 bytes left over are
  // ignored.
  Fields f(extra, 0);
  while (f.at() + 4 <= extra.size()) {
    auto tag = f.take(2);
    auto data = f.bytes(f.take(2));
    if (!f.ok()) return std::nullopt;
    if (tag == id) return data;
  }
  return std::nullopt;
}

std::string entry_name(std::string_view stored, std::string_view extra) {
  // The field holds a version, 1, then the CRC-32 of the stored name and the name in UTF-8. If a
  // tool renamed the entry and left the field alone, the CRC no longer matches and the stored name
  // counts.
  if (auto field = extra_field(extra, kUnicodePathExtra); field && field->size() >= 5 && (*field)[0] == 1) {
    Fields f(*field, 1);
    auto crc = static_cast<std::uint32_t>(f.take(4));
    std::string_view unicode = field->substr(5);
    if (crc == crc32_of(stored) && text::is_utf8(unicode)) return std::string(unicode);
  }
  // The bytes themselves decide; the entry's UTF-8 flag is not asked.
  if (text::is_utf8(stored)) return std::string(stored);
  return from_cp437(stored);
}

Error damaged(const std::string& why) { return Error("the zip's directory is damaged: " + why); }

}  // namespace

Result<ZipReader> ZipReader::open(std::string bytes) {
  ZipReader r(std::move(bytes));
  // Views the reader's own bytes, so it is used only inside this function. Entries keep offsets
  // and copies of their names, not views, because moving the reader may move the bytes.
  const std::string_view b = r.bytes_;

  // The end record: the last one, within the 64 KiB a comment may take.
  if (b.size() < 22) return Error("it has no end of central directory record");
  std::optional<std::size_t> end;
  // Starts at the last place a record fits and goes back. A signature counts only if its comment
  // fits in what follows: in 100 bytes with an 8-byte comment the search starts at 78 and ends at
  // 70, as 70 + 22 + 8 = 100.
  for (std::size_t at = b.size() - 22;; --at) {
    Fields f(b, at);
    if (f.take(4) == kEndRecord) {
      f.bytes(16);
      if (at + 22 + f.take(2) <= b.size()) {
        end = at;
        break;
      }
    }
    // The position is unsigned, so the loop must stop at 0 before the step down wraps round.
    if (at == 0 || b.size() - 22 - at >= 0xFFFF) break;
  }
  if (!end) return Error("it has no end of central directory record");
  Fields eocd(b, *end + 4);
  // Initialisers in one declaration run from left to right, so these reads follow the order of the
  // record.
  std::uint64_t disk = eocd.take(2), cd_disk = eocd.take(2), here = eocd.take(2), total = eocd.take(2);
  std::uint64_t cd_size = eocd.take(4), cd_offset = eocd.take(4);
  std::uint64_t cd_limit = *end;  // the directory lies before its end record
  // One full place is enough: all six values are then taken from the ZIP64 record.
  if (here == 0xFFFF || total == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // ZIP64: the locator right before the end record names the larger record.
    if (*end < 20) return damaged("no ZIP64 locator");
    Fields locator(b, *end - 20);
    if (locator.take(4) != kZip64Locator) return damaged("no ZIP64 locator");
    locator.take(4);
    std::uint64_t at = locator.take(8);
    // The record must start before the locator; this also bounds the 64-bit offset before it is
    // cast.
    if (at > *end - 20) return damaged("the ZIP64 end record is out of place");
    Fields z(b, static_cast<std::size_t>(at));
    if (z.take(4) != kZip64EndRecord) return damaged("no ZIP64 end record");
    z.bytes(8 + 2 + 2);
    disk = z.take(4);
    cd_disk = z.take(4);
    here = z.take(8);
    total = z.take(8);
    cd_size = z.take(8);
    cd_offset = z.take(8);
    if (!z.ok()) return damaged("the ZIP64 end record is cut short");
    // The directory must now end before the ZIP64 record, which itself comes before the end
    // record.
    cd_limit = at;
  }
  if (disk != 0 || cd_disk != 0 || here != total) return Error("archives split over several disks aren't supported");
  // The offset is compared first, so that the subtraction after it can't wrap round.
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset) return damaged("the central directory is out of place");
  // Every header takes 46 bytes at least, so this many is never a bomb.
  if (total > cd_size / 46) return damaged("it lists more entries than its directory holds");

  const std::string_view directory = b.substr(static_cast<std::size_t>(cd_offset), static_cast<std::size_t>(cd_size));
  Fields cd(directory, 0);
  // The check above bounds this allocation by the archive's real size: 460 bytes of directory
  // allow 10 entries at most.
  r.entries_.reserve(static_cast<std::size_t>(total));
  for (std::uint64_t i = 0; i < total; ++i) {
    if (cd.take(4) != kCentralHeader) return damaged("entry " + std::to_string(i + 1) + " has no header");
    ZipEntryInfo e;
    // Each read moves on by its width, so the skipped fields matter as much as the kept ones.
    // Whether they all lay inside the directory is checked once, after the comment.
    const auto made_by = static_cast<std::uint16_t>(cd.take(2));
    cd.take(2);
    const auto flags = cd.take(2);
    e.method = static_cast<std::uint16_t>(cd.take(2));
    cd.take(4);
    e.crc = static_cast<std::uint32_t>(cd.take(4));
    e.packed_size = cd.take(4);
    e.size = cd.take(4);
    const auto name_size = cd.take(2), extra_size = cd.take(2), comment_size = cd.take(2);
    std::uint64_t start_disk = cd.take(2);
    cd.take(2);
    const auto external = static_cast<std::uint32_t>(cd.take(4));
    e.local_offset = cd.take(4);
    const std::string_view stored = cd.bytes(name_size);
    const std::string_view extra = cd.bytes(extra_size);
    cd.bytes(comment_size);
    if (!cd.ok()) return damaged("entry " + std::to_string(i + 1) + " runs past the directory");
    if (auto zip64 = extra_field(extra, kZip64Extra)) {
      // Only the fields whose 32-bit places are full are there, in this order.
      Fields z(*zip64, 0);
      // If only the size and the offset are full, the field's first 8 bytes are the size and the
      // next 8 the offset.
      if (e.size == 0xFFFFFFFF) e.size = z.take(8);
      if (e.packed_size == 0xFFFFFFFF) e.packed_size = z.take(8);
      if (e.local_offset == 0xFFFFFFFF) e.local_offset = z.take(8);
      if (start_disk == 0xFFFF) start_disk = z.take(4);
      if (!z.ok()) return damaged("entry " + std::to_string(i + 1) + " has a short ZIP64 field");
    }
    if (start_disk != 0) return Error("archives split over several disks aren't supported");
    e.name = entry_name(stored, extra);
    e.encrypted = (flags & kFlagEncrypted) != 0;
    // The upper byte of made_by names the system whose attributes these are; only for Unix is the
    // upper half a mode. There 0120777 masked with 0170000 gives 0120000, a link. Links and
    // encrypted entries are listed here, not refused.
    e.symlink = (made_by >> 8) == kMadeByUnix && ((external >> 16) & kUnixTypeMask) == kUnixSymlink;
    r.entries_.push_back(std::move(e));
  }
  return r;
}

Result<std::string_view> ZipReader::packed_data(const ZipEntryInfo& entry) const {
  const std::string_view b = bytes_;
  // An offset past the end becomes the end itself, where the signature can't be read and the entry
  // is refused.
  Fields local(b, entry.local_offset <= b.size() ? static_cast<std::size_t>(entry.local_offset) : b.size());
  if (local.take(4) != kLocalHeader) return Error("the entry " + entry.name + " has no local header");
  // Skips to byte 26, where the two lengths stand. They are read again here because the local
  // extra field may differ in length from the central one. With the header at 100, an 8-byte name
  // and no extra field, the data starts at 100 + 30 + 8 = 138.
  local.bytes(22);
  const auto name_size = local.take(2), extra_size = local.take(2);
  local.bytes(name_size + extra_size);
  std::string_view data = local.bytes(entry.packed_size);
  if (!local.ok()) return Error("the data of the entry " + entry.name + " runs past the end of the archive");
  return data;
}

// The sink gets pieces before the CRC-32 can be checked, so what it has received counts only once
// this returns success. An index out of range throws instead of returning an error.
Status ZipReader::read(std::size_t index, const ZipSink& sink) const {
  const ZipEntryInfo& entry = entries_.at(index);
  if (entry.encrypted) return Error("the entry " + entry.name + " is encrypted");
  if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)
    return Error("the entry " + entry.name + " uses compression method " + std::to_string(entry.method) +
                 ", which isn't supported");
  TAVRO_TRY(std::string_view packed, packed_data(entry));
  auto longer = [&] { return Error("the entry " + entry.name + " is longer than its declared size"); };
  std::uint64_t got = 0;
  std::uint32_t crc = 0;
  // Checks the length before the sink sees the piece, so the sink never gets more than the
  // declared size and `got` can't pass it, which keeps the subtraction from wrapping.
  auto hand_on = [&](std::string_view piece) -> Status {
    if (piece.size() > entry.size - got) return longer();
    got += piece.size();
    crc = crc32_of(piece, crc);
    return sink(piece);
  };

  if (entry.method == ZIP_CM_STORE) {
    if (packed.size() > entry.size) return longer();
    for (std::size_t at = 0; at < packed.size(); at += kPiece) TAVRO_CHECK(hand_on(packed.substr(at, kPiece)));
  } else {
    z_stream z{};
    // Negative window bits mean raw deflate without zlib's header and checksum, the form ZIP
    // stores.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error("couldn't start inflating the entry " + entry.name);
    // Frees zlib's state on every way out, also when the sink fails.
    std::unique_ptr<z_stream, int (*)(z_streamp)> done(&z, inflateEnd);
    std::string out(kPiece, '\0');
    std::size_t fed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      if (z.avail_in == 0 && fed < packed.size()) {
        // zlib counts its input in 32 bits, so larger data is fed in steps of 1 GiB, straight from
        // the archive's bytes.
        const std::size_t n = std::min<std::size_t>(packed.size() - fed, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + fed));
        z.avail_in = static_cast<uInt>(n);
        fed += n;
      }
      // The same buffer is filled again each round, so a sink must copy what it wants to keep.
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR)
        return Error("the entry " + entry.name + " is damaged", Error(z.msg ? z.msg : "invalid deflate data"));
      const std::size_t made = out.size() - z.avail_out;
      // `made` may be 0, as for an empty entry, so a sink can be handed an empty piece.
      TAVRO_CHECK(hand_on(std::string_view(out).substr(0, made)));
      // No progress with room to write: the data ends before its stream does.
      if (status == Z_BUF_ERROR)
        return Error("the entry " + entry.name + " is damaged", Error("its data ends early"));
    }
  }
  if (got != entry.size) return Error("the entry " + entry.name + " is shorter than its declared size");
  if (crc != entry.crc) return Error("the entry " + entry.name + " is damaged", Error("its CRC-32 doesn't match"));
  return {};
}

Result<std::string> ZipReader::read(std::size_t index) const {
  // Grows with the data that arrives instead of trusting the declared size. After a failure the
  // pieces gathered so far are dropped.
  std::string out;
  TAVRO_CHECK(read(index, [&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  }));
  return out;
}

}  // namespace tavro::eden
