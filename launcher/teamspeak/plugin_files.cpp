#include "launcher/teamspeak/plugin_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "common/text/text.h"

namespace tavro::teamspeak {

namespace fs = std::filesystem;

std::string_view radio_mod_name(RadioMod mod) { return mod == RadioMod::acre2 ? "acre2" : "tfar"; }

bool is_own_plugin_file(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  const std::string_view first = std::string_view(lower).substr(0, lower.find('/'));
  // A first level that merely begins with the plugin's name is skipped too:
  // a folder of that name would stand where the plugin goes, and
  // "<name>.tavro-tmp" is the file its installation writes first.
  return first.starts_with(kOwnPluginName) || first == kOwnPluginFolder;
}

namespace {

constexpr const char* kAcreLibraries[] = {"acre2_win64.dll", "acre2_win32.dll"};
constexpr std::size_t kReadSize = 65536;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// An open plugin package; its entries are read one at a time.
class PluginPackage {
 public:
  // The package open as `file`, which it takes over.
  static Result<std::shared_ptr<PluginPackage>> open(platform::UniqueFd file) {
    FILE* stream = ::fdopen(file.get(), "rb");
    if (!stream) return Error(platform::os_error_text(errno));
    file.release();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (!source) {
      std::fclose(stream);
      Error e(zip_error_strerror(&error));
      zip_error_fini(&error);
      return e;
    }
    zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!z) {
      zip_source_free(source);  // closes the stream
      Error e(zip_error_strerror(&error));
      zip_error_fini(&error);
      return e;
    }
    zip_error_fini(&error);
    return std::shared_ptr<PluginPackage>(new PluginPackage(z));
  }
  ~PluginPackage() { zip_discard(z_); }
  PluginPackage(const PluginPackage&) = delete;
  PluginPackage& operator=(const PluginPackage&) = delete;

  zip_t* archive() const { return z_; }

  // Hands the entry's bytes to `write` in pieces until it refuses one. The
  // entry must give exactly its declared size (libzip checks the CRC-32 at
  // its end); no more than that and one piece is ever decompressed.
  Status read(std::uint64_t index, std::uint64_t size, const platform::Writer& write) const {
    std::lock_guard serial(lock_);
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z_, index, 0));
    if (!f) return Error(zip_strerror(z_));
    auto name = [&] {
      const char* n = zip_get_name(z_, index, ZIP_FL_ENC_GUESS);
      return std::string(n ? n : "");
    };
    std::string buf(kReadSize, '\0');
    std::uint64_t got = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) return Error(zip_file_strerror(f.get()));
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
      if (got > size) return Error("the file " + name() + " is longer than its declared size");
      if (!write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return {};
    }
    if (got != size) return Error("the file " + name() + " is shorter than its declared size");
    return {};
  }

 private:
  explicit PluginPackage(zip_t* z) : z_(z) {}
  zip_t* z_;
  mutable std::mutex lock_;
};

Status PluginBudget::fits_entries(std::uint64_t count, bool in_package) const {
  if (count > limits_.entries - entries_) {
    const std::string limit = std::to_string(limits_.entries);
    return Error(in_package ? "the radio mod's plugin packages hold more than " + limit + " entries"
                            : "the radio mod's plugins folder holds more than " + limit + " files");
  }
  return {};
}

Status PluginBudget::take_entries(std::uint64_t count, bool in_package) {
  TAVRO_CHECK(fits_entries(count, in_package));
  entries_ += count;
  return {};
}

Status PluginBudget::take_file(std::string_view name, std::uint64_t size) {
  if (size > limits_.entry)
    return Error("the file " + std::string(name) + " is larger than " + size_text(limits_.entry));
  if (size > limits_.total - total_)
    return Error("the radio mod's plugin files are larger than " + size_text(limits_.total) + " together");
  total_ += size;
  return {};
}

Status PluginBudget::take_directory(std::uint64_t size) {
  if (size > limits_.directories - directories_)
    return Error("the radio mod's plugin packages' central directories are larger than " +
                 size_text(limits_.directories) + " together");
  directories_ += size;
  return {};
}

std::uint64_t content_size(const PluginFile& file) {
  if (file.entry) return file.entry->size;
  if (file.file) return file.file->size;
  return file.bytes.size();
}

namespace {

// Opens a file of the mod folder for reading (links followed, as a synced
// mod may hold them); anything but a regular file fails.
Result<platform::UniqueFd> open_mod_file(const fs::path& path, std::uint64_t& size) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return Error(platform::os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error("it isn't a regular file");
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Hands the mod file's bytes to `write` a piece at a time, never more than
// the size it was counted with.
Status read_mod_file(const ModFile& file, const platform::Writer& write) {
  std::uint64_t size = 0;
  auto opened = open_mod_file(file.path, size);
  if (!opened) return opened.error().context("reading " + file.path.string());
  const int fd = opened->get();
  const Error changed("the file " + file.path.string() + " changed while it was copied");
  if (size != file.size) return changed;
  std::string buf(kReadSize, '\0');
  std::uint64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("reading " + file.path.string(), Error(platform::os_error_text(errno)));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
    if (got > file.size) return changed;
    if (!write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return {};
  }
  if (got != file.size) return changed;
  return {};
}

}  // namespace

Status write_content(const PluginFile& file, const platform::Writer& write) {
  if (file.entry) return file.entry->package->read(file.entry->index, file.entry->size, write);
  if (file.file) return read_mod_file(*file.file, write);
  write(file.bytes);
  return {};
}

namespace {

// The entry's path with its levels made safe, or none when it climbs out of
// the archive or names a drive after its first level.
std::optional<std::vector<std::string>> safe_levels(std::string_view name) {
  std::vector<std::string> levels;
  bool first = true;
  while (!name.empty() || first) {
    std::size_t sep = name.find_first_of("/\\");
    std::string_view level = name.substr(0, sep);
    name = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
    bool drive = level.find(':') != std::string_view::npos;
    if (first && drive && level.size() == 2) {  // "C:" at the start is dropped
      first = false;
      continue;
    }
    first = false;
    if (drive) return std::nullopt;
    if (level.empty() || level == ".") continue;
    if (level == "..") {
      if (levels.empty()) return std::nullopt;
      levels.pop_back();
      continue;
    }
    levels.emplace_back(level);
  }
  return levels;
}

bool is_symlink_entry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// Entries are opened in directory order before their names are looked at,
// so a package with one unreadable entry fails whatever that entry is.
Status check_entry(zip_t* z, zip_uint64_t i) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, i, 0, &st) != 0) return Error(zip_strerror(z));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return Error(zip_error_text(ZIP_ER_NOPASSWD));
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return Error(zip_error_text(ZIP_ER_COMPNOTSUPP));
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, i, 0));
  if (!f) return Error(zip_strerror(z));
  return {};
}

// Little-endian fields of the package's records.
std::uint64_t field(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Reads `size` bytes at `offset`, or fewer at the end of the file.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(platform::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The least and the most a central directory entry takes: its fixed part,
// then a name, an extra field and a comment of up to 65,535 bytes each.
constexpr std::uint64_t kLeastEntry = 46, kMostEntry = kLeastEntry + 3 * 65535;

// One directory libzip reads on opening the package: where it lies, how many
// entries its end record claims, and whether libzip stops at that count
// (zip64) or reads on for as long as the directory has room (plain).
struct Directory {
  std::uint64_t at = 0, size = 0, claimed = 0;
  bool zip64 = false;
  std::uint64_t record = 0;  // where the end record that names it lies
};

// Whether libzip takes the directory for one: it starts with a central
// header, so libzip reads it entry by entry; or, empty, it ends at its end
// record, as an archive without entries has it. libzip gives up on any
// other at its first header, having made room for the entries its record
// claims and read nothing more: an archive stored inside the package, or
// an end record in its comment, names such a directory.
Result<bool> leads_to_directory(int fd, const Directory& d) {
  if (d.size == 0) return d.at == d.record;
  TAVRO_TRY(std::string header, read_at(fd, d.at, 4));
  return header == std::string_view("PK\x01\x02", 4);
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Walks the directory header by header as libzip reads it, one 46-byte
// header read at a time, counting up to `enough` entries. libzip parses every
// entry's name, extra field (record by record) and comment, so an entry
// whose fields are larger than `field_cap` fails. An entry that runs past
// the directory's end fails too: libzip reads on behind it, entry after
// entry, as long as the file holds headers, whatever the end record says.
// The walk stops where libzip stops: at a header that isn't one (libzip
// fails there), at the directory's end, or at the claimed count of a zip64
// directory.
Result<std::uint64_t> walk_directory(int fd, const Directory& d, std::uint64_t enough, std::uint64_t field_cap) {
  std::uint64_t count = 0;
  for (std::uint64_t at = d.at, left = d.size; left > 0 && count < enough; ++count) {
    if (count >= d.claimed && (d.zip64 || left < kLeastEntry)) break;
    TAVRO_TRY(std::string header, read_at(fd, at, kLeastEntry));
    if (header.size() < kLeastEntry || !header.starts_with(std::string_view("PK\x01\x02", 4))) break;
    const std::uint64_t name = field(header, 28, 2), extra = field(header, 30, 2), comment = field(header, 32, 2);
    if (std::max({name, extra, comment}) > field_cap)
      return Error("an entry's name, extra field or comment is larger than " + size_text(field_cap));
    const std::uint64_t length = kLeastEntry + name + extra + comment;
    if (length > left) return Error("the package's central directory ends inside an entry");
    at += length;
    left -= length;
  }
  return count;
}

// Checks what libzip would read on opening the package, from its end and
// before libzip reads any of its central directory, and returns the entries
// it would list (up to what the budget leaves, and one more) and make room
// for. libzip reads
// a whole directory when it opens a package (making room for every entry a
// record claims, and parsing every entry's extra field record by record), so
// packages within the entry limit cost seconds and hundreds of megabytes
// before a single entry could be looked at.
//
// libzip tries every end of central directory record it finds (its signature
// anywhere in the last 64 KiB and 22 bytes, the most a comment leaves) and
// reads each one's directory: a package with more than one such record that
// leads to a directory is refused (no archiver writes one). A record names
// a directory when a zip64 record its locator leads to names one, or when
// the directory it names itself fits before it. It leads to one only when
// that directory is one (leads_to_directory): the record of an archive
// stored inside the package, or one in its comment, names places relative
// to another archive, where libzip finds no central header and gives up;
// such records cost libzip only the room it makes for their claims, which
// count with the package's entries. A zip64 record claims what it claims
// (libzip reads no more). A plain record claims the larger of its two
// counts; as libzip takes a plain count as one that may have wrapped
// past 65,535 (old archivers wrote the count modulo 65,536), it reads on for
// as long as the directory has room, so a directory larger than its count's
// entries can be holds 65,536 entries more at least. Otherwise the
// directory's bytes count against the budget and its entries are walked
// (walk_directory), at most one more than the budget leaves. A package with
// no record has no entries here; libzip then refuses it.
Result<std::uint64_t> check_directory(int fd, PluginBudget& budget) {
  constexpr std::size_t kRecord = 22, kLocator = 20, kZip64Record = 56, kMostComment = 65535;
  const std::uint64_t enough = budget.entries_left() + 1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error("it isn't a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size - std::min<std::uint64_t>(size, kRecord + kMostComment);
  TAVRO_TRY(std::string tail, read_at(fd, start, static_cast<std::size_t>(size - start)));
  std::vector<Directory> directories;  // of the one record that leads to any
  std::uint64_t elsewhere = 0;           // the claims of the records that lead to none
  const std::string_view signature("PK\x05\x06", 4);
  for (std::size_t at = tail.find(signature); at != std::string::npos && at + kRecord <= tail.size();
       at = tail.find(signature, at + 1)) {
    const std::uint64_t record = start + at;
    std::vector<Directory> found;
    const std::uint64_t directory_size = field(tail, at + 12, 4), directory_at = field(tail, at + 16, 4);
    if (directory_at + directory_size <= record)
      found.push_back(
          {directory_at, directory_size, std::max(field(tail, at + 8, 2), field(tail, at + 10, 2)), false, record});
    if (record >= kLocator) {
      TAVRO_TRY(std::string locator, read_at(fd, record - kLocator, kLocator));
      const std::uint64_t zip64_at = field(locator, 8, 8);
      // A zip64 record that lies whole before its locator.
      if (locator.starts_with(std::string_view("PK\x06\x07", 4)) && zip64_at <= record - kLocator &&
          record - kLocator - zip64_at >= kZip64Record) {
        TAVRO_TRY(std::string zip64, read_at(fd, zip64_at, kZip64Record));
        if (zip64.starts_with(std::string_view("PK\x06\x06", 4)))
          found.push_back({field(zip64, 48, 8), field(zip64, 40, 8), std::max(field(zip64, 24, 8), field(zip64, 32, 8)),
                           true, zip64_at});
      }
    }
    bool leads = false;
    std::uint64_t claimed = 0;
    for (const Directory& d : found) {
      TAVRO_TRY(bool one, leads_to_directory(fd, d));
      leads = leads || one;
      claimed = std::max(claimed, d.claimed);
    }
    if (!leads) {
      elsewhere = saturated_sum(elsewhere, claimed);
      continue;
    }
    if (!directories.empty()) return Error("the package has more than one end of central directory record");
    directories = std::move(found);
  }
  std::uint64_t bytes = 0, entries = 0;
  for (const Directory& d : directories) bytes = std::max(bytes, d.size);
  TAVRO_CHECK(budget.take_directory(bytes));
  for (const Directory& d : directories) {
    std::uint64_t here = d.claimed;
    if (!d.zip64 && d.size > here * kMostEntry) {
      here += 65536;
    } else if (here < enough) {
      TAVRO_TRY(std::uint64_t walked, walk_directory(fd, d, enough, budget.field_limit()));
      here = std::max(here, walked);
    }
    entries = std::max(entries, here);
  }
  return saturated_sum(entries, elsewhere);
}

// ACRE2's libraries, counted by their size against the budget (a library
// past it is never read) and read in pieces only when they are written. Each
// is opened here, so one that can't be read fails now.
Result<std::vector<PluginFile>> acre2_files(const fs::path& mod_dir, const PluginLimits& limits) {
  std::vector<PluginFile> out;
  PluginBudget budget(limits);
  for (const char* name : kAcreLibraries) {
    fs::path file = mod_dir / "plugin" / name;
    if (!platform::is_existing_file(file)) continue;
    std::uint64_t size = 0;
    auto opened = open_mod_file(file, size);
    if (!opened) return opened.error().context("reading " + file.string());
    TAVRO_CHECK(budget.take_file(file.string(), size));
    out.push_back({name, {}, false, std::nullopt, ModFile{file, size}});
  }
  return out;
}

bool is_package_name(const fs::path& p) { return text::ascii_lower(p.extension().string()) == ".ts3_plugin"; }

Result<std::vector<PluginFile>> tfar_files(const fs::path& mod_dir, const PluginLimits& limits) {
  std::vector<PluginFile> out;
  // One budget for all the packages: each is written in full by the install.
  PluginBudget packages(limits);
  std::error_code ec;
  for (fs::directory_iterator it(mod_dir / "teamspeak", ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_package_name(it->path().filename())) continue;
    auto files = read_ts3_plugin(it->path(), packages);
    if (!files) return files.error().context("reading " + it->path().string());
    for (auto& f : *files) out.push_back(std::move(f));
  }
  if (!out.empty()) return out;
  fs::path tree = mod_dir / "TeamSpeak 3 Client" / "plugins";
  PluginBudget tree_budget(limits);
  TAVRO_CHECK(copy_tree(tree, tree, out, tree_budget));
  return out;
}

}  // namespace

Result<std::vector<PluginFile>> read_ts3_plugin(const fs::path& path, const PluginLimits& limits) {
  PluginBudget budget(limits);
  return read_ts3_plugin(path, budget);
}

Result<std::vector<PluginFile>> read_ts3_plugin(const fs::path& path, PluginBudget& budget) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.ok()) return Error(platform::os_error_text(errno));
  // Refused by what its end claims before libzip reads its directory; the
  // entries libzip then finds are counted below.
  TAVRO_TRY(std::uint64_t claimed, check_directory(file.get(), budget));
  TAVRO_CHECK(budget.fits_entries(claimed, true));
  TAVRO_TRY(std::shared_ptr<PluginPackage> package, PluginPackage::open(std::move(file)));
  zip_t* z = package->archive();
  std::vector<PluginFile> out;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  // Every entry counts, taken or not: each is opened and looked at below.
  TAVRO_CHECK(budget.take_entries(static_cast<std::uint64_t>(std::max<zip_int64_t>(count, 0)), true));
  for (zip_int64_t n = 0; n < count; ++n) {
    const auto i = static_cast<zip_uint64_t>(n);
    TAVRO_CHECK(check_entry(z, i));
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (!raw) return Error(zip_strerror(z));
    std::string_view name = raw;
    if (name.ends_with('/') || name.ends_with('\\') || is_symlink_entry(z, i)) continue;
    auto levels = safe_levels(name);
    if (!levels || levels->size() < 2 || levels->front() != "plugins") continue;
    std::string rest;
    for (std::size_t k = 1; k < levels->size(); ++k) rest += (k > 1 ? "/" : "") + (*levels)[k];
    // A radio mod's package never takes the place of Tavro's own plugin or
    // its key.
    if (is_own_plugin_file(rest)) continue;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return Error(zip_strerror(z));
    const std::uint64_t size = st.size;
    TAVRO_CHECK(budget.take_file(name, size));
    // Read through once now, so a broken file fails the package here.
    TAVRO_CHECK(package->read(i, size, [](std::string_view) { return true; }));
    out.push_back({std::move(rest), {}, false, PackageEntry{package, i, size}});
  }
  return out;
}

Status copy_tree(const fs::path& root, const fs::path& folder, std::vector<PluginFile>& out, PluginBudget& budget) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      TAVRO_CHECK(copy_tree(root, p, out, budget));
      continue;
    }
    fs::path relative = p.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") relative = p;
    const std::string name = relative.generic_string();
    if (is_own_plugin_file(name)) continue;
    TAVRO_CHECK(budget.take_entries(1, false));
    // Counted before it is read (through a link, as the read goes): a file
    // past the limits is never held in memory. One whose size can't be
    // told fails its read with the system's reason.
    std::error_code size_ec;
    const std::uint64_t size = fs::file_size(p, size_ec);
    if (!size_ec) TAVRO_CHECK(budget.take_file(name, size));
    TAVRO_TRY(std::string bytes, platform::read_file(p));
    if (size_ec) TAVRO_CHECK(budget.take_file(name, bytes.size()));
    out.push_back({name, std::move(bytes)});
  }
  return {};
}

Result<std::vector<PluginFile>> install_radio_mod_plugins(RadioMod mod, const fs::path& mod_dir,
                                                          const PluginLimits& limits) {
  return mod == RadioMod::acre2 ? acre2_files(mod_dir, limits) : tfar_files(mod_dir, limits);
}

}  // namespace tavro::teamspeak
