/*
 * Reads a PBO archive in one forward pass over a single offset: header entry, properties, file
 * entries, then the data blocks and the digest trailer. Entries carry sizes but no offsets, so the
 * data is cut out in entry order only after the terminator entry is found. The first broken rule
 * ends the parse with an Error.
 */
#include "launcher/eden/testing/pbo_reader.h"

#include <openssl/evp.h>

namespace tavro::eden::test {

namespace {

struct Reader {
  std::string_view b;
  std::size_t at = 0;
  Result<std::string> text() {
    std::size_t end = b.find('\0', at);
    if (end == std::string_view::npos) return Error("a name runs past the end at offset " + std::to_string(at));
    std::string s(b.substr(at, end - at));
    at = end + 1;
    return s;
  }
  // Little-endian: the bytes 01 02 00 00 give 0x0201, or 513. The cast to unsigned char stops
  // bytes from 0x80 up being sign-extended over the higher ones.
  Result<std::uint32_t> number() {
    if (at + 4 > b.size()) return Error("a number runs past the end at offset " + std::to_string(at));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    at += 4;
    return v;
  }
};

}  // namespace

Result<Pbo> parse_pbo(std::string_view bytes) {
  Reader r{bytes};
  Pbo out;
  TAVRO_TRY(std::string first, r.text());
  if (!first.empty()) return Error("the archive does not start with the header entry");
  TAVRO_TRY(std::uint32_t method, r.number());
  if (method != 0x56657273) return Error("the header entry is not a version entry");
  for (int i = 0; i < 4; ++i) {
    TAVRO_TRY(std::uint32_t zero, r.number());
    if (zero != 0) return Error("the header entry has a non-zero field");
  }
  for (;;) {
    TAVRO_TRY(std::string key, r.text());
    // An empty key ends the list, while an empty value is kept as a property.
    if (key.empty()) break;
    TAVRO_TRY(std::string value, r.text());
    out.properties.emplace_back(std::move(key), std::move(value));
  }
  for (;;) {
    PboFile f;
    TAVRO_TRY(f.name, r.text());
    TAVRO_TRY(f.method, r.number());
    TAVRO_TRY(f.original_size, r.number());
    TAVRO_TRY(f.reserved, r.number());
    TAVRO_TRY(f.timestamp, r.number());
    TAVRO_TRY(std::uint32_t size, r.number());
    if (f.name.empty()) {
      if (f.method || f.original_size || f.reserved || f.timestamp || size)
        return Error("the terminator entry has a non-zero field");
      break;
    }
    f.data.resize(size);  // filled below, once the data's offset is known
    out.files.push_back(std::move(f));
  }
  out.data_start = r.at;
  for (auto& f : out.files) {
    if (r.at + f.data.size() > bytes.size()) return Error("the data of " + f.name + " runs past the end");
    f.data.assign(bytes.substr(r.at, f.data.size()));
    r.at += f.data.size();
  }
  // An exact match, so extra bytes after the digest fail too: data that ends at offset 100 needs
  // an archive of 121 bytes.
  if (bytes.size() != r.at + 21) return Error("the trailer is not a zero byte and 20 digest bytes");
  if (bytes[r.at] != '\0') return Error("the trailer does not start with a zero byte");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest covers everything before the zero byte, header and entries included.
  EVP_Digest(bytes.data(), r.at, digest, &n, EVP_sha1(), nullptr);
  if (n != 20 || bytes.substr(r.at + 1) != std::string_view(reinterpret_cast<const char*>(digest), 20))
    return Error("the SHA-1 trailer does not match the archive");
  return out;
}

}  // namespace tavro::eden::test
