// The radio mods' plugin files collected from fixture mod folders and
// plugin packages made with libzip.
#include "launcher/teamspeak/plugin_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "launcher/teamspeak/test_zip.h"
#include "tests/support/temp_dir.h"

namespace tavro::teamspeak {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;
using K = ZipEntry::Kind;
using Files = std::vector<PluginFile>;

// Limits, and what collecting under them fails with (none: success).
struct LimitCase {
  PluginLimits limits;
  std::optional<std::string> error;
};

std::optional<std::string> failure_of(const Result<Files>& got) {
  return got ? std::nullopt : std::optional(got.error().to_string());
}

struct ModFolder : ::testing::Test {
  tavro::test::TempDir dir;
  fs::path mod = dir / "@radio";

  // The files with what a package entry or a mod file holds read into
  // `bytes`, as it would be written.
  static Result<Files> loaded(Result<Files> files) {
    if (!files) return files;
    for (auto& f : *files) {
      if (!f.entry && !f.file) continue;
      std::string bytes;
      TAVRO_CHECK(write_content(f, [&](std::string_view piece) {
        bytes += piece;
        return true;
      }));
      EXPECT_EQ(bytes.size(), content_size(f));
      f.bytes = std::move(bytes);
      f.entry.reset();
      f.file.reset();
    }
    return files;
  }
  Result<Files> collect(RadioMod kind, const PluginLimits& limits = {}) const {
    return loaded(install_radio_mod_plugins(kind, mod, limits));
  }
  // The packages of the "teamspeak" folder in the order the listing gives them.
  std::vector<fs::path> listed_packages() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(mod / "teamspeak")) out.push_back(e.path());
    return out;
  }
  fs::path write(const std::string& name, std::string_view bytes) const {
    return dir.write((mod / name).string(), bytes);
  }
  fs::path package(const std::string& name, const std::vector<ZipEntry>& entries) const {
    fs::path p = mod / "teamspeak" / name;
    test::write_zip(p, entries);
    return p;
  }
  static std::vector<std::string> names(const Files& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  }
};

TEST_F(ModFolder, Acre2Libraries) {
  EXPECT_EQ(*collect(RadioMod::acre2), Files{}) << "no plugin folder";
  write("plugin/readme.txt", "x");
  EXPECT_EQ(*collect(RadioMod::acre2), Files{}) << "other files only";
  write("plugin/acre2_win32.dll", "thirty-two");
  write("plugin/acre2_win64.dll", "sixty-four");
  EXPECT_EQ(*collect(RadioMod::acre2),
            (Files{{"acre2_win64.dll", "sixty-four"}, {"acre2_win32.dll", "thirty-two"}}));

  fs::remove(mod / "plugin/acre2_win64.dll");
  fs::create_directories(mod / "plugin/acre2_win64.dll");
  EXPECT_EQ(*collect(RadioMod::acre2), (Files{{"acre2_win32.dll", "thirty-two"}})) << "a folder is skipped";

  fs::permissions(mod / "plugin/acre2_win32.dll", fs::perms::none);
  if (::geteuid() != 0) {  // root reads every file
    EXPECT_FALSE(collect(RadioMod::acre2).ok()) << "an existing library that can't be read fails";
  }
}

// ACRE2's libraries come under the packages' limits: each file, and both
// together.
TEST_F(ModFolder, Acre2LibrariesHaveThePackagesLimits) {
  const fs::path win64 = write("plugin/acre2_win64.dll", std::string(600, '6'));
  write("plugin/acre2_win32.dll", std::string(600, '3'));
  const LimitCase cases[] = {
      {{600, 1200}, std::nullopt},
      {{599, 5000}, "the file " + win64.string() + " is larger than 599 bytes"},
      {{1000, 1199}, "the radio mod's plugin files are larger than 1199 bytes together"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(collect(RadioMod::acre2, c.limits)), c.error);

  // A radio mod synced with a 1 GiB and a 100 MiB library (sparse files:
  // nothing is written, and nothing is read).
  fs::resize_file(win64, std::uint64_t{1} << 30);
  fs::resize_file(mod / "plugin/acre2_win32.dll", std::uint64_t{100} << 20);
  EXPECT_EQ(failure_of(collect(RadioMod::acre2)), "the file " + win64.string() + " is larger than 32 MB");
  fs::resize_file(win64, 600);
  EXPECT_EQ(failure_of(collect(RadioMod::acre2)),
            "the file " + (mod / "plugin/acre2_win32.dll").string() + " is larger than 32 MB");
}

// ACRE2's libraries are never held whole: their content is read in pieces
// when it is written, and a library that changed since it was counted
// fails rather than giving other bytes than were counted.
TEST_F(ModFolder, Acre2LibrariesAreCopiedInPieces) {
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ",";
  const fs::path win64 = write("plugin/acre2_win64.dll", content);
  auto found = install_radio_mod_plugins(RadioMod::acre2, mod);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  const PluginFile& library = found->front();
  EXPECT_EQ(library.name, "acre2_win64.dll");
  EXPECT_TRUE(library.bytes.empty()) << "held whole";
  EXPECT_EQ(content_size(library), content.size());
  std::string copied;
  std::size_t largest = 0;
  ASSERT_TRUE(write_content(library, [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    copied += piece;
    return true;
  }).ok());
  EXPECT_EQ(copied, content);
  EXPECT_LE(largest, 64u * 1024);

  const std::string changed = "the file " + win64.string() + " changed while it was copied";
  for (const std::string& now : {content + "more", content.substr(1)}) {
    dir.write(win64.string(), now);
    auto copy = write_content(library, [](std::string_view) { return true; });
    ASSERT_FALSE(copy.ok()) << now.size();
    EXPECT_EQ(copy.error().to_string(), changed);
  }
}

TEST_F(ModFolder, TfarPackage) {
  package("task_force_radio.ts3_plugin", {{"package.ini", "Name = TFAR"},
                                          {"plugins/", ""},
                                          {"plugins/x.dll", "x"},
                                          {"plugins/sub/y.dll", "y", K::stored},
                                          {"Plugins/z.dll", "capital P"},
                                          {"plugins/sub/../w.dll", "w"},
                                          {"../plugins/escape.dll", "out"},
                                          {"/plugins/rooted.dll", "rooted"},
                                          {"C:/plugins/drive.dll", "drive"},
                                          {"plugins/C:/later.dll", "later drive"},
                                          {"plugins\\win.dll", "backslash"},
                                          {"plugins/link.dll", "target", K::symlink},
                                          {"plugins", "no name below"}});
  // The tree is only a fallback.
  write("TeamSpeak 3 Client/plugins/tree.dll", "tree");
  EXPECT_EQ(*collect(RadioMod::tfar), (Files{{"x.dll", "x"},
                                             {"sub/y.dll", "y"},
                                             {"w.dll", "w"},
                                             {"rooted.dll", "rooted"},
                                             {"drive.dll", "drive"},
                                             {"win.dll", "backslash"}}));
}

TEST_F(ModFolder, TfarPackagesInListingOrderAndByExtension) {
  package("b.TS3_PLUGIN", {{"plugins/b.dll", "b"}});
  package("a.ts3_plugin", {{"plugins/a.dll", "a"}});
  package(".ts3_plugin", {{"plugins/dot.dll", "a dot file has no extension"}});
  package("c.zip", {{"plugins/c.dll", "not a package name"}});
  Files expected;
  for (const auto& e : fs::directory_iterator(mod / "teamspeak")) {
    if (e.path().filename() == "a.ts3_plugin") expected.push_back({"a.dll", "a"});
    if (e.path().filename() == "b.TS3_PLUGIN") expected.push_back({"b.dll", "b"});
  }
  EXPECT_EQ(*collect(RadioMod::tfar), expected);
}

TEST_F(ModFolder, TfarTreeWhenPackagesGiveNothing) {
  package("capital.ts3_plugin", {{"Plugins/z.dll", "z"}});
  EXPECT_EQ(*collect(RadioMod::tfar), Files{}) << "nothing below plugins/ and no tree";
  write("TeamSpeak 3 Client/plugins/tfar_win64.dll", "64");
  write("TeamSpeak 3 Client/plugins/sub/deep.dll", "deep");
  Files got = *collect(RadioMod::tfar);
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(got, (Files{{"sub/deep.dll", "deep"}, {"tfar_win64.dll", "64"}}));

  fs::create_directory_symlink(mod / "TeamSpeak 3 Client/plugins/sub", mod / "TeamSpeak 3 Client/plugins/linked");
  EXPECT_FALSE(collect(RadioMod::tfar).ok()) << "a folder link inside the tree is read as a file";
}

TEST_F(ModFolder, TavrosOwnFilesAreNeverARadioMods) {
  const std::vector<std::pair<std::string, std::string>> own = {
      {"tavro_radio_win64.dll", "another plugin"}, {"Tavro_Radio_Win64.DLL", "in other letters"},
      {"tavro_radio/key", "a chosen key"},        {"TAVRO_RADIO/server", "http://elsewhere.example"},
      {"tavro_radio", "a file where the folder goes"},
      // A folder where the plugin goes, and the plugin's own temporary file.
      {"tavro_radio_win64.dll/readme.txt", "makes a folder of the plugin's name"},
      {"TAVRO_RADIO_WIN64.DLL.tavro-tmp", "stands where the plugin is written first"}};
  std::vector<ZipEntry> entries{{"plugins/x.dll", "x"}, {"plugins/sub/tavro_radio_win64.dll", "deeper: another file"}};
  for (const auto& [name, bytes] : own) entries.push_back({"plugins/" + name, bytes});
  package("tfar.ts3_plugin", entries);
  EXPECT_EQ(*collect(RadioMod::tfar), (Files{{"x.dll", "x"}, {"sub/tavro_radio_win64.dll", "deeper: another file"}}));

  fs::remove(mod / "teamspeak/tfar.ts3_plugin");
  write("TeamSpeak 3 Client/plugins/y.dll", "y");
  for (const auto& [name, bytes] : own)  // one file or folder of each name
    if (name != "tavro_radio" && name != "Tavro_Radio_Win64.DLL" && name != "tavro_radio_win64.dll/readme.txt")
      write("TeamSpeak 3 Client/plugins/" + name, bytes);
  EXPECT_EQ(*collect(RadioMod::tfar), (Files{{"y.dll", "y"}})) << "nor in the tree";
}

TEST_F(ModFolder, APackageThatUnpacksToTooMuchIsRefused) {
  fs::path pkg = package("bomb.ts3_plugin", {{"plugins/bomb.dll", std::string((32u << 20) + 1, '\0')}});
  auto got = collect(RadioMod::tfar);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "reading " + pkg.string() + ": the file plugins/bomb.dll is larger than 32 MB");
}

TEST_F(ModFolder, APackagesLimits) {
  fs::path pkg = package("tfar.ts3_plugin", {{"plugins/a.dll", std::string(600, 'a')},
                                             {"plugins/b.dll", std::string(600, 'b')},
                                             {"readme.txt", std::string(5000, 'r')}});
  const LimitCase cases[] = {
      {{600, 1200, 3}, std::nullopt},
      {{599, 5000}, "the file plugins/a.dll is larger than 599 bytes"},
      {{1000, 1199}, "the radio mod's plugin files are larger than 1199 bytes together"},
      {{1000, 5000, 2}, "the radio mod's plugin packages hold more than 2 entries"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(read_ts3_plugin(pkg, c.limits)), c.error);

  // A file that gives more than it declares is read no further.
  std::string bytes = tavro::test::read_file(pkg);
  for (auto [signature, offset] : {std::pair{"PK\x01\x02", 24}, std::pair{"PK\x03\x04", 22}}) {
    std::size_t at = bytes.find(signature);  // the first entry's headers
    ASSERT_NE(at, std::string::npos);
    bytes[at + offset] = static_cast<char>(100);  // declared as 100 bytes rather than 600
    bytes[at + offset + 1] = 0;
  }
  dir.write(pkg.string(), bytes);
  auto longer = read_ts3_plugin(pkg);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().to_string(), "the file plugins/a.dll is longer than its declared size");
}

TEST_F(ModFolder, AModsPackagesShareOneBudget) {
  // Each package alone is well within the limits; together they are not.
  package("one.ts3_plugin", {{"plugins/one.dll", std::string(600, '1')}, {"readme.txt", "r"}});
  package("two.ts3_plugin", {{"plugins/two.dll", std::string(600, '2')}, {"readme.txt", "r"}});
  const std::string second = "reading " + listed_packages().at(1).string() + ": ";
  // The bytes of both central directories, as their end records give them.
  std::uint64_t directories = 0;
  for (const fs::path& p : listed_packages()) {
    const std::string bytes = tavro::test::read_file(p);
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    for (int i = 3; i >= 0; --i) directories += std::uint64_t{static_cast<unsigned char>(bytes[end + 12 + i])} << (8 * i);
  }
  const LimitCase cases[] = {
      {{600, 1200, 4, directories}, std::nullopt},
      {{600, 1000, 4}, second + "the radio mod's plugin files are larger than 1000 bytes together"},
      {{600, 1200, 3}, second + "the radio mod's plugin packages hold more than 3 entries"},
      {{600, 1200, 4, directories - 1}, second + "the radio mod's plugin packages' central directories are larger than " +
                                            std::to_string(directories - 1) + " bytes together"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(collect(RadioMod::tfar, c.limits)), c.error);
}

TEST_F(ModFolder, AThousandEntriesAtMost) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 1000; ++i) entries.push_back({"plugins/f" + std::to_string(i), "x", K::stored});
  fs::path pkg = package("many.ts3_plugin", entries);
  auto thousand = collect(RadioMod::tfar);
  ASSERT_TRUE(thousand.ok()) << thousand.error().to_string();
  EXPECT_EQ(thousand->size(), 1000u);

  entries.push_back({"plugins/one_more", "x", K::stored});
  test::write_zip(pkg, entries);
  auto more = collect(RadioMod::tfar);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().to_string(),
            "reading " + pkg.string() + ": the radio mod's plugin packages hold more than 1000 entries");
}

// Little-endian fields of a ZIP record.
void put(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The package in its zip64 form: a zip64 end of central directory record
// and its locator before the plain record, which then points to them; the
// zip64 record claims `entries` entries (the true count unless given).
std::string as_zip64(std::string bytes, std::optional<std::uint64_t> entries = std::nullopt) {
  const std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  const std::uint64_t count = static_cast<unsigned char>(bytes[eocd + 10]) |
                              static_cast<unsigned>(static_cast<unsigned char>(bytes[eocd + 11])) << 8;
  std::uint64_t cd_size = 0, cd_offset = 0;
  for (int i = 3; i >= 0; --i) {
    cd_size = cd_size << 8 | static_cast<unsigned char>(bytes[eocd + 12 + i]);
    cd_offset = cd_offset << 8 | static_cast<unsigned char>(bytes[eocd + 16 + i]);
  }
  std::string record(56, '\0');
  record.replace(0, 4, "PK\x06\x06", 4);
  put(record, 4, 44, 8);  // the size of what follows
  put(record, 12, 45, 2);
  put(record, 14, 45, 2);
  put(record, 24, entries.value_or(count), 8);
  put(record, 32, entries.value_or(count), 8);
  put(record, 40, cd_size, 8);
  put(record, 48, cd_offset, 8);
  std::string locator(20, '\0');
  locator.replace(0, 4, "PK\x06\x07", 4);
  put(locator, 8, eocd, 8);  // where the zip64 record begins
  put(locator, 16, 1, 4);
  std::string plain = bytes.substr(eocd);
  put(plain, 8, 0xFFFF, 2);
  put(plain, 10, 0xFFFF, 2);
  put(plain, 12, 0xFFFFFFFF, 4);
  put(plain, 16, 0xFFFFFFFF, 4);
  return bytes.substr(0, eocd) + record + locator + plain;
}

// The entry count is read from the end of the package before libzip reads
// its central directory: a package that claims more entries than the limit
// is refused there, whatever its directory holds.
TEST_F(ModFolder, APackageThatClaimsTooManyEntriesIsRefusedBeforeItIsRead) {
  const std::string refused = "the radio mod's plugin packages hold more than 1000 entries";
  fs::path pkg = mod / "teamspeak/tfar.ts3_plugin";
  test::write_zip(pkg, {{"plugins/a.dll", "a"}, {"readme.txt", "r"}});
  const std::string small = tavro::test::read_file(pkg);
  std::string empty(22, '\0');  // the end of an archive without entries
  empty.replace(0, 4, "PK\x05\x06", 4);
  std::string claims_65535 = empty;
  put(claims_65535, 8, 0xFFFF, 2);
  put(claims_65535, 10, 0xFFFF, 2);
  // 1001 entries whose central directory is no longer one: only the count
  // at its end is left to refuse them by.
  auto damaged = [&](int count) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < count; ++i) entries.push_back({"plugins/f" + std::to_string(i), "", K::stored});
    test::write_zip(pkg, entries);
    std::string bytes = tavro::test::read_file(pkg);
    for (std::size_t at = 0; (at = bytes.find("PK\x01\x02", at)) != std::string::npos;) bytes.replace(at, 4, "XXXX");
    return bytes;
  };

  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> error;  // none: read
  };
  const Case cases[] = {
      {"a small file whose end claims 65535 entries", claims_65535, refused},
      {"1001 entries whose directory is damaged", damaged(1001), refused},
      {"the zip64 form of a small package", as_zip64(small), std::nullopt},
      {"a small package whose zip64 record claims 1001 entries", as_zip64(small, 1001), refused},
      {"a small package whose zip64 record claims 2^40 entries", as_zip64(small, std::uint64_t{1} << 40), refused},
      {"an empty archive whose zip64 record claims 2^60 entries", as_zip64(empty, std::uint64_t{1} << 60), refused},
  };
  for (const auto& c : cases) {
    dir.write(pkg.string(), c.bytes);
    auto got = collect(RadioMod::tfar);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(names(*got), std::vector<std::string>{"a.dll"}) << c.what;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().to_string(), "reading " + pkg.string() + ": " + *c.error) << c.what;
  }

  // The count is held against what the mod's other packages left.
  fs::remove(pkg);
  write("teamspeak/one.ts3_plugin", "");
  write("teamspeak/two.ts3_plugin", "");
  const auto listed = listed_packages();
  ASSERT_EQ(listed.size(), 2u);
  std::vector<ZipEntry> six_hundred;
  for (int i = 0; i < 600; ++i) six_hundred.push_back({"plugins/g" + std::to_string(i), "", K::stored});
  test::write_zip(listed[0], six_hundred);
  dir.write(listed[1].string(), damaged(401));
  fs::remove(pkg);  // where `damaged` writes its package
  auto shared = collect(RadioMod::tfar);
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().to_string(), "reading " + listed[1].string() + ": " + refused);
}

struct RawPackage {
  bool last_broken = false;  // the last entry's header broken, which libzip reports when it gets there
  int records = 1;           // end records, one after another
  std::uint16_t name = 0;    // the bytes of the first entry's name, when more than its own
  std::uint16_t extra = 0;   // the bytes of each entry's extra field (empty records of 4 bytes)
  std::uint16_t comment = 0;                      // the bytes of each entry's comment
  std::optional<std::uint32_t> directory_size{};  // what the end records say, when not the truth
};

// A package written byte by byte: `entries` central directory entries
// (empty stored files, all sharing one local header), then its end records,
// each claiming `claimed` entries of that directory.
std::string raw_package(std::uint32_t entries, std::uint16_t claimed, const RawPackage& shape = {}) {
  std::string local(30, '\0');
  local.replace(0, 4, "PK\x03\x04", 4);
  put(local, 4, 20, 2);
  put(local, 26, 1, 2);
  local += "a";
  std::string extra;
  for (std::size_t at = 0; at + 4 <= shape.extra; at += 4) extra += std::string("\x99\x99\0\0", 4);
  extra.resize(shape.extra, '\0');
  std::string directory;
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::string name = "plugins/f" + std::to_string(i);
    if (i == 0 && shape.name > name.size()) name.resize(shape.name, 'n');
    std::string entry(46, '\0');
    entry.replace(0, 4, i + 1 == entries && shape.last_broken ? "XXXX" : "PK\x01\x02", 4);
    put(entry, 4, 20, 2);
    put(entry, 6, 20, 2);
    put(entry, 28, name.size(), 2);
    put(entry, 30, shape.extra, 2);
    put(entry, 32, shape.comment, 2);
    directory += entry + name + extra + std::string(shape.comment, 'c');
  }
  std::string end(22, '\0');
  end.replace(0, 4, "PK\x05\x06", 4);
  put(end, 8, claimed, 2);
  put(end, 10, claimed, 2);
  put(end, 12, shape.directory_size.value_or(directory.size()), 4);
  put(end, 16, local.size(), 4);
  std::string out = local + directory;
  for (int i = 0; i < shape.records; ++i) out += end;
  return out;
}

// libzip takes a plain end record's count as one that may have wrapped past
// 65,535 and reads on for as long as the directory has room, and it reads
// the directory of every end record it finds. Each package here would have
// been read whole by libzip, and then refused by libzip for what its
// directory breaks (its own text), or by the entries it lists; the entries
// its end gives are refused first.
TEST_F(ModFolder, ADirectoryLargerThanItsCountIsRefusedBeforeItIsRead) {
  const std::string refused = "the radio mod's plugin packages hold more than 1000 entries";
  const fs::path pkg = mod / "teamspeak/tfar.ts3_plugin";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"claims 5 of 20,000 entries", raw_package(20'000, 5)},
      {"claims 5 of 65,541 entries (5 wrapped once), the last broken", raw_package(65'541, 5, {.last_broken = true})},
      // Larger than 5 entries can be, so the count wrapped, whatever the
      // entries after the first 5 are.
      {"claims 5 of 8 entries of 128 KiB", raw_package(8, 5, {.extra = 65535, .comment = 65535})},
      {"claims 1000 of 1001 entries in a directory within 1000 entries' size", raw_package(1001, 1000)},
  };
  for (const auto& c : cases) {
    dir.write(pkg.string(), c.bytes);
    auto got = collect(RadioMod::tfar);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().to_string(), "reading " + pkg.string() + ": " + refused) << c.what;
  }
  dir.write(pkg.string(), raw_package(3, 3));
  auto small = collect(RadioMod::tfar);
  ASSERT_TRUE(small.ok()) << small.error().to_string();
  EXPECT_EQ(small->size(), 3u) << "the same package, not lying";

  // A real package at the limit whose entries are far larger than the least
  // an entry takes is read.
  std::vector<ZipEntry> long_names;
  for (int i = 0; i < 1000; ++i)
    long_names.push_back({"plugins/" + std::string(200, 'n') + std::to_string(i), "", K::stored});
  test::write_zip(pkg, long_names);
  auto thousand = collect(RadioMod::tfar);
  ASSERT_TRUE(thousand.ok()) << thousand.error().to_string();
  EXPECT_EQ(thousand->size(), 1000u);
}

// libzip reads, and allocates for, every byte of every directory it is led
// to before the entries can be counted, parsing each extra field record by
// record: 1,000 entries within the entry limit whose extra fields were
// 64 KiB of empty records cost 13 s and 525 MB at every Play. What a
// package's end leads libzip to is bounded before libzip opens it.
TEST_F(ModFolder, WhatLibzipWouldParseIsBoundedBeforeItOpensThePackage) {
  const fs::path pkg = mod / "teamspeak/tfar.ts3_plugin";
  const std::string fields = "an entry's name, extra field or comment is larger than 1024 bytes";
  const std::string records = "the package has more than one end of central directory record";
  const std::string inside = "the package's central directory ends inside an entry";
  // A package whose only end record leads to a directory of 5 MiB: a sparse
  // file, its directory one entry and then nothing.
  auto five_mib_directory = [&] {
    std::string head = raw_package(1, 1);
    const std::string end = head.substr(head.size() - 22);
    head.resize(head.size() - 22);
    std::string record = end;
    put(record, 12, 5u << 20, 4);
    dir.write(pkg.string(), head);
    fs::resize_file(pkg, 31 + (5u << 20));
    std::ofstream(pkg, std::ios::binary | std::ios::app) << record;
    return tavro::test::read_file(pkg);
  };
  // A small real package with another end record's signature in its
  // comment, one that leads to no directory.
  auto stray_signature = [] {
    std::string bytes = raw_package(3, 3);
    std::string stray(22, '\0');
    stray.replace(0, 4, "PK\x05\x06", 4);
    put(stray, 16, 0xFFFFFF00u, 4);  // its directory would lie far past the file's end
    put(bytes, bytes.size() - 2, stray.size(), 2);
    return bytes + stray;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> error;  // none: read
  };
  const Case cases[] = {
      {"20 entries with 64 KiB extra fields", raw_package(20, 20, {.extra = 65532}), fields},
      {"an entry with a 1025-byte name", raw_package(3, 3, {.name = 1025}), fields},
      {"entries with 1025-byte extra fields", raw_package(3, 3, {.extra = 1025}), fields},
      {"entries with 1025-byte comments", raw_package(3, 3, {.comment = 1025}), fields},
      {"entries with every field at 1024 bytes", raw_package(3, 3, {.name = 1024, .extra = 1024, .comment = 1024}),
       std::nullopt},
      {"one heavy entry claimed by 50 end records",
       raw_package(1, 1, {.records = 50, .extra = 65532, .comment = 65535}), records},
      {"two end records of one small directory", raw_package(3, 3, {.records = 2}), records},
      {"eleven end records of one directory of 100 entries", raw_package(100, 100, {.records = 11}), records},
      {"a stray end record signature that leads nowhere", stray_signature(), std::nullopt},
      {"a directory of 5 MiB", five_mib_directory(),
       "the radio mod's plugin packages' central directories are larger than 4 MB together"},
      // libzip reads on behind an entry that runs past the directory's end,
      // entry after entry, whatever the end record claims.
      {"2000 entries behind a directory that ends inside the first", raw_package(2000, 1, {.directory_size = 50}),
       inside},
      {"a directory that ends inside the second of the two it claims", raw_package(3, 2, {.directory_size = 80}),
       inside},
  };
  for (const auto& c : cases) {
    dir.write(pkg.string(), c.bytes);
    auto got = collect(RadioMod::tfar);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(got->size(), 3u) << c.what;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.what << ": read " << got->size() << " files";
    EXPECT_EQ(got.error().to_string(), "reading " + pkg.string() + ": " + *c.error) << c.what;
  }

  // A real package of three entries, as an archiver writes it, is read.
  test::write_zip(pkg, {{"package.ini", "Name = TFAR"},
                        {"plugins/task_force_radio_win64.dll", std::string(70'000, 'w')},
                        {"plugins/radio-sounds/ab/remote_start.wav", "RIFF"}});
  auto real = collect(RadioMod::tfar);
  ASSERT_TRUE(real.ok()) << real.error().to_string();
  EXPECT_EQ(names(*real), (std::vector<std::string>{"task_force_radio_win64.dll", "radio-sounds/ab/remote_start.wav"}));
}

// An end record signature inside a package (the last entry a stored
// archive, or the comment) is not the package's own when the directory it
// names is none: libzip gives up on it at its first header and reads the
// package's own. Such a package is read; records that lead libzip into a
// directory, or cost it more than the entries they may claim, are still
// refused before it opens the package.
TEST_F(ModFolder, AnEndRecordInsideThePackageIsNotItsOwn) {
  const fs::path pkg = mod / "teamspeak/tfar.ts3_plugin";
  const std::string records = "the package has more than one end of central directory record";
  const std::string entries = "the radio mod's plugin packages hold more than 1000 entries";
  const std::vector<ZipEntry> plugin = {{"package.ini", "Name = TFAR"},
                                        {"plugins/task_force_radio_win64.dll", std::string(70'000, 'w')}};
  auto bytes_of = [&](const std::vector<ZipEntry>& entries) {
    test::write_zip(pkg, entries);
    return tavro::test::read_file(pkg);
  };
  const std::string readme = bytes_of({{"README.txt", "how to install", K::stored}});
  const std::string readme_end = readme.substr(readme.size() - 22);
  auto with_readme = [&](K kind) {
    auto entries = plugin;
    entries.push_back({"docs/readme.zip", readme, kind});
    return bytes_of(entries);
  };
  // The package with `comment` as its archive comment.
  auto commented = [&](const std::string& comment) {
    std::string bytes = bytes_of(plugin);
    put(bytes, bytes.size() - 2, comment.size(), 2);
    return bytes + comment;
  };
  std::string empty_end(22, '\0');  // the end of an archive without entries
  empty_end.replace(0, 4, "PK\x05\x06", 4);
  // Its own end record again in its comment: a second record of the same
  // directory, which libzip would read twice.
  auto own_end_twice = [&] {
    const std::string bytes = bytes_of(plugin);
    return commented(bytes.substr(bytes.size() - 22));
  };
  // 2,900 records that lead to no central header, each claiming 65,535
  // entries: libzip makes room for every claim before it reads a header
  // (about 5 s in all).
  auto claiming_records = [&] {
    std::string record = empty_end;
    put(record, 8, 0xFFFF, 2);
    put(record, 10, 0xFFFF, 2);
    put(record, 12, 16, 4);  // 16 bytes at the package's start: a local header
    std::string many;
    for (int i = 0; i < 2900; ++i) many += record;
    const std::string bytes = bytes_of(plugin);
    return bytes.substr(0, bytes.size() - 22) + many + bytes.substr(bytes.size() - 22);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> error;  // none: read
  };
  const Case cases[] = {
      {"a readme archive stored as the last entry", with_readme(K::stored), std::nullopt},
      {"the same, in the zip64 form", as_zip64(with_readme(K::stored)), std::nullopt},
      {"a readme archive compressed as the last entry", with_readme(K::deflated), std::nullopt},
      {"a comment holding another archive's end record", commented("see readme.zip: " + readme_end), std::nullopt},
      {"a comment holding an empty archive's end record", commented(empty_end), std::nullopt},
      {"a comment holding the package's own end record", own_end_twice(), records},
      {"2,900 records that lead to no directory, each claiming 65,535 entries", claiming_records(), entries},
  };
  for (const auto& c : cases) {
    dir.write(pkg.string(), c.bytes);
    auto got = collect(RadioMod::tfar);
    if (!c.error) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().to_string();
      if (got) {
        EXPECT_EQ(names(*got), std::vector<std::string>{"task_force_radio_win64.dll"}) << c.what;
      }
    } else {
      EXPECT_FALSE(got.ok()) << c.what << ": read " << got->size() << " files";
      if (!got) {
        EXPECT_EQ(got.error().to_string(), "reading " + pkg.string() + ": " + *c.error) << c.what;
      }
    }
  }
}

TEST_F(ModFolder, TheTreeHasTheLimitsToo) {
  write("TeamSpeak 3 Client/plugins/a.dll", std::string(600, 'a'));
  write("TeamSpeak 3 Client/plugins/sub/b.dll", std::string(600, 'b'));
  write("TeamSpeak 3 Client/plugins/c.dll", "c");
  write("TeamSpeak 3 Client/plugins/tavro_radio_win64.dll", "skipped, so not counted");
  const LimitCase cases[] = {
      {{600, 1201, 3}, std::nullopt},
      {{600, 1201, 2}, "the radio mod's plugins folder holds more than 2 files"},
      {{600, 1200, 3}, "the radio mod's plugin files are larger than 1200 bytes together"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(collect(RadioMod::tfar, c.limits)), c.error);
  auto large = collect(RadioMod::tfar, {599, 5000, 5});
  ASSERT_FALSE(large.ok());
  EXPECT_TRUE(large.error().to_string().ends_with(".dll is larger than 599 bytes")) << large.error().to_string();
}

TEST_F(ModFolder, BrokenPackagesFailTheWholeCall) {
  fs::path pkg = mod / "teamspeak/tfar.ts3_plugin";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  };
  const Case cases[] = {
      {"an encrypted entry, even outside plugins/", {{"plugins/a.dll", "a"}, {"secret.txt", "s", K::encrypted}}},
      {"another compression method", {{"plugins/a.dll", "a"}, {"readme.txt", "bz", K::bzip2}}},
  };
  for (const auto& c : cases) {
    test::write_zip(pkg, c.entries);
    auto got = collect(RadioMod::tfar);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().to_string().starts_with("reading " + pkg.string() + ": ")) << got.error().to_string();
  }

  // A stored entry whose bytes changed after it was written fails its CRC.
  test::write_zip(pkg, {{"plugins/a.dll", "original plugin bytes", K::stored}});
  std::string bytes = tavro::test::read_file(pkg);
  bytes.replace(bytes.find("original"), 8, "ORIGINAL");
  dir.write(pkg.string(), bytes);
  EXPECT_FALSE(collect(RadioMod::tfar).ok()) << "a CRC mismatch";

  dir.write(pkg.string(), "not a zip");
  EXPECT_FALSE(collect(RadioMod::tfar).ok()) << "no archive";
  fs::remove(pkg);
  fs::create_directories(pkg);
  auto folder = collect(RadioMod::tfar);
  ASSERT_FALSE(folder.ok()) << "a folder named like a package is tried as one";
  EXPECT_TRUE(folder.error().to_string().starts_with("reading " + pkg.string() + ": "));
}

}  // namespace
}  // namespace tavro::teamspeak
