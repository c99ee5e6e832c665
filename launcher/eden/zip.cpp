#include "launcher/eden/zip.h"

#include <zip.h>

#include <deque>

namespace tavro::eden {

namespace {

constexpr zip_uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
constexpr zip_uint32_t kRegularFile0644 = 0100644u << 16;
constexpr zip_uint32_t kUnixTypeMask = 0170000u;
constexpr zip_uint32_t kUnixSymlink = 0120000u;

std::string error_text(zip_error_t* e) { return zip_error_strerror(e); }
std::string archive_error(::zip* za) { return zip_strerror(za); }

// An archive without entries: only the end of central directory record.
std::string empty_archive() {
  std::string out("PK\x05\x06", 4);
  out.append(18, '\0');
  return out;
}

}  // namespace

struct ZipWriter::State {
  zip_source_t* buffer = nullptr;  // where the archive is written
  ::zip* za = nullptr;
  std::deque<std::string> data;  // entries' bytes, read when the archive is closed
  std::string failure;
  bool any = false;
};

ZipWriter::ZipWriter() : s_(std::make_unique<State>()) {
  zip_error_t e;
  zip_error_init(&e);
  s_->buffer = zip_source_buffer_create(nullptr, 0, 0, &e);
  if (s_->buffer) {
    zip_source_keep(s_->buffer);
    s_->za = zip_open_from_source(s_->buffer, ZIP_TRUNCATE, &e);
  }
  if (!s_->za) s_->failure = error_text(&e);
  zip_error_fini(&e);
}

ZipWriter::~ZipWriter() {
  if (s_->za) zip_discard(s_->za);
  if (s_->buffer) zip_source_free(s_->buffer);
}

Status ZipWriter::add(const std::string& name, std::string data) {
  if (!s_->za) return Error(s_->failure.empty() ? "the archive is already finished" : s_->failure);
  const std::string& kept = s_->data.emplace_back(std::move(data));
  zip_source_t* src = zip_source_buffer(s_->za, kept.data(), kept.size(), 0);
  if (!src) return Error(archive_error(s_->za));
  zip_int64_t index = zip_file_add(s_->za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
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
  if (!s_->any) {
    zip_discard(s_->za);
    s_->za = nullptr;
    return empty_archive();
  }
  if (zip_close(s_->za) != 0) return Error(archive_error(s_->za));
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

Result<std::unique_ptr<ZipReader>> ZipReader::open(std::string bytes) {
  std::unique_ptr<ZipReader> r(new ZipReader(std::move(bytes)));
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* src = zip_source_buffer_create(r->bytes_.data(), r->bytes_.size(), 0, &e);
  if (src) {
    r->za_ = zip_open_from_source(src, ZIP_RDONLY, &e);
    if (!r->za_) zip_source_free(src);
  }
  if (!r->za_) {
    Error failure(error_text(&e));
    zip_error_fini(&e);
    return failure;
  }
  zip_error_fini(&e);
  return r;
}

ZipReader::~ZipReader() {
  if (za_) zip_discard(za_);
}

std::uint64_t ZipReader::count() const {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipReader::info(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, index, 0, &st) != 0) return Error(archive_error(za_));
  // Names: the Info-ZIP Unicode Path when its CRC matches, else the stored
  // bytes as UTF-8 when they are, else as code page 437.
  const char* name = zip_get_name(za_, index, ZIP_FL_ENC_GUESS);
  if (!name) return Error(archive_error(za_));
  ZipEntryInfo out;
  out.name = name;
  out.size = st.size;
  out.method = st.comp_method;
  out.encrypted = st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za_, index, 0, &opsys, &attributes) == 0)
    out.symlink = opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink;
  return out;
}

Result<std::string> ZipReader::read(std::uint64_t index) const {
  TAVRO_TRY(ZipEntryInfo entry, info(index));
  if (entry.encrypted) return Error("the entry " + entry.name + " is encrypted");
  if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)
    return Error("the entry " + entry.name + " uses compression method " + std::to_string(entry.method) +
                 ", which isn't supported");
  zip_file_t* f = zip_fopen_index(za_, index, 0);
  if (!f) return Error(archive_error(za_));
  std::string out;
  char chunk[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, chunk, sizeof chunk);
    if (n < 0) {
      Error failure(zip_file_strerror(f));
      zip_fclose(f);
      return failure;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > entry.size) {
      zip_fclose(f);
      return Error("the entry " + entry.name + " is longer than its declared size");
    }
  }
  zip_fclose(f);
  if (out.size() != entry.size) return Error("the entry " + entry.name + " is shorter than its declared size");
  return out;
}

}  // namespace tavro::eden
