/*
 * Builds ZIP archives byte by byte from entry specs and reads archives back strictly, both on top
 * of raw zlib streams. The writer makes no check on a spec, so its overrides can yield archives
 * whose headers contradict their data. The reader starts at the end record, walks the central
 * directory and compares each entry with its local header before unpacking it and checking its
 * CRC. It handles plain 32-bit archives, not the ZIP64 layout the writer can also produce.
 */
#include "launcher/eden/testing/zip_files.h"

#include <zlib.h>

namespace tavro::eden::test {

namespace {

// Little-endian, as ZIP wants it; bits above the low 16 are dropped.
void u16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string deflate_raw(std::string_view data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
  // what ZIP method 8 holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so the single Z_FINISH call below can complete; the string is then
  // cut to what was written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Result<std::string> inflate_raw(std::string_view data, std::size_t expected) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(expected, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // The buffer holds exactly the expected size, so longer data never reaches the stream's end and
  // shorter data leaves a smaller total.
  if (r != Z_STREAM_END || z.total_out != expected) return Error("the deflated data does not inflate to its size");
  return out;
}

// A read past the end clears ok, returns zero or an empty string and doesn't move. Since ok is
// never set again, a run of reads needs only one check after it.
struct Cursor {
  std::string_view b;
  std::size_t at;
  bool ok = true;
  std::uint32_t take(int n) {
    if (at + static_cast<std::size_t>(n) > b.size()) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    at += static_cast<std::size_t>(n);
    return v;
  }
  std::string bytes(std::size_t n) {
    if (at + n > b.size()) {
      ok = false;
      return {};
    }
    std::string s(b.substr(at, n));
    at += n;
    return s;
  }
};

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

ZipEntrySpec file_entry(std::string name, std::string data) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

ZipEntrySpec symlink_entry(std::string name, std::string target) {
  ZipEntrySpec e = file_entry(std::move(name), std::move(target));
  // The Unix mode sits in the upper 16 bits: 0120777 is a symlink with permissions 0777, so the
  // field becomes 0xA1FF0000. The target is simply the entry's data.
  e.external = 0120777u << 16;
  return e;
}

std::string unicode_path_field(std::string_view stored, std::string_view utf8, bool right_crc) {
  std::string field;
  u16(field, 0x7075);
  // The 5 counts the version byte and the CRC ahead of the name, so a 6-byte name gives 11.
  u16(field, static_cast<std::uint32_t>(5 + utf8.size()));
  field += '\1';
  // The CRC is that of the stored name, which ties the field to it. Flipping the lowest bit
  // guarantees a mismatch.
  u32(field, crc32_of(stored) ^ (right_crc ? 0u : 1u));
  field.append(utf8);
  return field;
}

// One pass writes the local headers and data to the output and collects the central records on the
// side, because these need each local header's offset. The directory and end records follow once
// all offsets are known.
std::string make_zip(const std::vector<ZipEntrySpec>& entries, ZipLayout layout) {
  const bool zip64 = layout == ZipLayout::zip64;
  constexpr std::uint32_t kFull = 0xFFFFFFFF;
  std::string out, central;
  for (const auto& e : entries) {
    // Only method 8 is compressed; any other number goes into the headers over the unchanged data.
    const std::string packed = e.method == 8 ? deflate_raw(e.data) : e.data;
    // The overrides change what the headers claim, not the data; the packed size is always the
    // real one.
    const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const std::uint32_t size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto offset = static_cast<std::uint32_t>(out.size());
    // In the ZIP64 layout the sizes (and, centrally, the offset) live in a
    // ZIP64 extra field, their 32-bit places full.
    auto zip64_field = [&](bool with_offset) {
      std::string field;
      u16(field, 0x0001);
      // Two 8-byte sizes make 16, and the 8-byte offset makes 24. Each value is written as its low
      // half and a zero high half.
      u16(field, with_offset ? 24 : 16);
      u32(field, size), u32(field, 0);
      u32(field, static_cast<std::uint32_t>(packed.size())), u32(field, 0);
      if (with_offset) u32(field, offset), u32(field, 0);
      return field;
    };
    // The fields both headers share, from "version needed" to the extra length.
    auto shared = [&](std::string& to, const std::string& extra) {
      u16(to, zip64 ? 45 : 20);
      u16(to, e.flags);
      u16(to, e.method);
      u16(to, 0);
      // The DOS date of 1 January 1980: day 1 plus month 1 shifted left by 5 gives 33, or 0x21. A
      // zero here would name no valid day or month.
      u16(to, 0x21);
      u32(to, crc);
      u32(to, zip64 ? kFull : static_cast<std::uint32_t>(packed.size()));
      u32(to, zip64 ? kFull : size);
      u16(to, static_cast<std::uint32_t>(e.name.size()));
      u16(to, static_cast<std::uint32_t>(extra.size()));
    };
    const std::string local_extra = (zip64 ? zip64_field(false) : "") + e.extra;
    u32(out, 0x04034b50);
    shared(out, local_extra);
    out += e.name;
    out += local_extra;
    out += packed;

    const std::string central_extra = (zip64 ? zip64_field(true) : "") + e.extra;
    u32(central, 0x02014b50);
    u16(central, e.made_by);
    shared(central, central_extra);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.external);
    u32(central, zip64 ? kFull : offset);
    central += e.name;
    central += central_extra;
  }
  // Taken before the directory is appended, so it is the directory's start.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  const auto count = static_cast<std::uint32_t>(entries.size());
  if (zip64) {
    const auto record = static_cast<std::uint32_t>(out.size());
    u32(out, 0x06064b50);
    // 44 is the 56-byte record without its 4-byte signature and this 8-byte size.
    u32(out, 44), u32(out, 0);  // the size of the rest of the record
    u16(out, 45);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u32(out, count), u32(out, 0);
    u32(out, count), u32(out, 0);
    u32(out, static_cast<std::uint32_t>(central.size())), u32(out, 0);
    u32(out, cd_offset), u32(out, 0);
    u32(out, 0x07064b50);  // the locator
    u32(out, 0);
    // Points the locator back at the ZIP64 end record, whose start was noted before its signature
    // was written.
    u32(out, record), u32(out, 0);
    u32(out, 1);
  }
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  // Full values tell a reader to take the real ones from the ZIP64 record.
  u16(out, zip64 ? 0xFFFF : count);
  u16(out, zip64 ? 0xFFFF : count);
  u32(out, zip64 ? kFull : static_cast<std::uint32_t>(central.size()));
  u32(out, zip64 ? kFull : cd_offset);
  u16(out, 0);
  return out;
}

Result<ZipRead> read_zip(std::string_view b) {
  if (b.size() < 22) return Error("too short for an end record");
  // An end record without a comment is 22 bytes, so this is the last place it can start. A comment
  // pushes it forward: with 10 bytes of comment it is found 10 steps back.
  std::size_t end = b.size() - 22;
  for (;; --end) {
    if (b.substr(end, 4) == std::string_view("PK\x05\x06", 4)) break;
    if (end == 0) return Error("no end record");
  }
  Cursor eocd{b, end + 4};
  // Declarators are evaluated left to right, so the reads on one line follow the order of the
  // fields.
  const std::uint32_t disk = eocd.take(2), cd_disk = eocd.take(2);
  const std::uint32_t here = eocd.take(2), total = eocd.take(2);
  const std::uint32_t cd_size = eocd.take(4), cd_offset = eocd.take(4);
  const std::uint32_t comment_len = eocd.take(2);
  ZipRead out;
  out.comment = eocd.bytes(comment_len);
  if (!eocd.ok || disk != 0 || cd_disk != 0 || here != total) return Error("a broken end record");
  // The directory must end right where the end record starts: offset 100 and size 60 need the end
  // record at 160. The full placeholders of a ZIP64 archive fail here.
  if (static_cast<std::size_t>(cd_offset) + cd_size != end) return Error("the central directory is not where it says");

  Cursor cd{b, cd_offset};
  for (std::uint32_t i = 0; i < total; ++i) {
    if (cd.take(4) != 0x02014b50) return Error("a bad central directory header");
    ZipEntryRead e;
    e.made_by = static_cast<std::uint16_t>(cd.take(2));
    cd.take(2);
    e.flags = static_cast<std::uint16_t>(cd.take(2));
    e.method = static_cast<std::uint16_t>(cd.take(2));
    e.dos_time = static_cast<std::uint16_t>(cd.take(2));
    e.dos_date = static_cast<std::uint16_t>(cd.take(2));
    const std::uint32_t crc = cd.take(4), packed = cd.take(4), size = cd.take(4);
    const std::uint32_t name_len = cd.take(2), extra_len = cd.take(2), note_len = cd.take(2);
    cd.take(2);
    cd.take(2);
    e.external = cd.take(4);
    const std::uint32_t local = cd.take(4);
    e.name = cd.bytes(name_len);
    e.central_extra = cd.bytes(extra_len);
    cd.bytes(note_len);
    if (!cd.ok) return Error("the central directory runs past its end");

    Cursor lh{b, local};
    if (lh.take(4) != 0x04034b50) return Error("a bad local header for " + e.name);
    lh.take(2);
    const std::uint32_t lflags = lh.take(2), lmethod = lh.take(2);
    lh.take(4);
    const std::uint32_t lcrc = lh.take(4), lpacked = lh.take(4), lsize = lh.take(4);
    const std::uint32_t lname_len = lh.take(2), lextra_len = lh.take(2);
    const std::string lname = lh.bytes(lname_len);
    e.local_extra = lh.bytes(lextra_len);
    // Uses the central directory's packed size, as the local one may be left unset when bit 3 is
    // on.
    const std::string data = lh.bytes(packed);
    if (!lh.ok) return Error("the data of " + e.name + " runs past the archive");
    // Bit 3 says that the CRC and sizes follow the data, so the local copies aren't compared.
    // Name, method and flags must still match.
    const bool described_later = (lflags & 8) != 0;
    if (lname != e.name || lmethod != e.method || lflags != e.flags ||
        (!described_later && (lcrc != crc || lpacked != packed || lsize != size)))
      return Error("the local header of " + e.name + " disagrees with the central directory");
    if (e.method == 0) {
      e.data = data;
    } else if (e.method == 8) {
      TAVRO_TRY(e.data, inflate_raw(data, size));
    } else {
      return Error("an unknown method for " + e.name);
    }
    // Runs on the unpacked bytes, so it covers stored and deflated entries alike.
    if (crc32_of(e.data) != crc) return Error("a bad CRC for " + e.name);
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace tavro::eden::test
