// The editor mod: the PBO's bytes read back by an independent reader, and
// the mod folder written only where its bytes differ.
#include "launcher/eden/eden_mod.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "launcher/eden/testing/fakes.h"
#include "launcher/eden/testing/pbo_reader.h"
#include "tests/support/temp_dir.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;

std::string image() {
  auto bytes = extension_dll_image();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Converts the texts the way install_eden_mod does, so packing these entries gives the bytes
// expected on disk.
std::vector<PboEntry> addon_entries() {
  std::vector<PboEntry> out;
  for (const auto& t : addon_texts()) out.push_back({std::string(t.name), t.text});
  return out;
}

// The file's identity on disk: a rename gives a new one, a rewrite in place not.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(Pbo, AnEmptyArchiveIsHeaderTerminatorAndTrailer) {
  std::string pbo = pack_pbo(kPboPrefix, {});
  // 40 bytes of header (1 + 20 for the version entry, 7 for "prefix", 11 for its value, 1 to end
  // the properties), 21 for the terminator and 21 for the trailer.
  ASSERT_EQ(pbo.size(), 82u);
  // The explicit length matters: without it the string would end at the literal's first zero byte
  // and be empty.
  EXPECT_EQ(pbo.substr(0, 40), std::string("\0sreV\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0prefix\0tavro\\eden\0\0", 40));
  auto parsed = test::parse_pbo(pbo);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed->properties, (std::vector<std::pair<std::string, std::string>>{{"prefix", "tavro\\eden"}}));
  EXPECT_TRUE(parsed->files.empty());
}

TEST(Pbo, TheAddonPacksIntoTheLayoutTheGameReads) {
  std::string pbo = pack_pbo(kPboPrefix, addon_entries());
  EXPECT_EQ(pbo, pack_pbo(kPboPrefix, addon_entries())) << "the same entries give the same bytes";
  auto parsed = test::parse_pbo(pbo);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  // The names with their closing zeros take 11 + 23 + 24 + 22 = 80 bytes and the four sets of five
  // numbers another 80, so the terminator starts at 200 and the data at 221.
  EXPECT_EQ(parsed->data_start, 221u) << "160 bytes of file entries after the 40-byte header, then the terminator";
  EXPECT_EQ(pbo.substr(200, 21), std::string(21, '\0'));
  ASSERT_EQ(parsed->files.size(), 4u);
  const char* names[] = {"config.cpp", "functions\\fn_start.sqf", "functions\\fn_handle.sqf", "functions\\fn_json.sqf"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& f = parsed->files[i];
    EXPECT_EQ(f.name, names[i]);
    EXPECT_EQ(f.method, 0u);
    EXPECT_EQ(f.original_size, f.data.size()) << "the unpacked size repeats the length";
    EXPECT_EQ(f.reserved, 0u);
    EXPECT_EQ(f.timestamp, 0u);
    EXPECT_EQ(f.data, addon_texts()[i].text);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The last 21 bytes are the zero and the 20-byte digest; the hash covers everything before them.
  EVP_Digest(pbo.data(), pbo.size() - 21, digest, &n, EVP_sha1(), nullptr);
  EXPECT_EQ(pbo.substr(pbo.size() - 20), std::string(reinterpret_cast<const char*>(digest), 20));
}

TEST(Pbo, NamesKeepEverythingButTheirSlashes) {
  // Mixed case and two folder levels show that case survives and that every slash is turned, not
  // just the first.
  std::string pbo = pack_pbo("p", {{"Top.TXT", "a"}, {"a/B/c.sqf", "bc"}});
  auto parsed = test::parse_pbo(pbo);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->files.at(0).name, "Top.TXT");
  EXPECT_EQ(parsed->files.at(1).name, "a\\B\\c.sqf");
  EXPECT_EQ(parsed->files.at(1).data, "bc");
  std::string broken = pbo;
  broken[broken.size() - 25] ^= 1;  // a data byte
  EXPECT_FALSE(test::parse_pbo(broken).ok()) << "the reader checks the trailer";
}

TEST(EdenMod, TheFirstStartWritesTheFolderAndLaterStartsLeaveIt) {
  tavro::test::TempDir t;
  // This folder doesn't exist yet, so the install has to create it along with the mod's own
  // folders.
  fs::path config = t.path() / "new config";
  auto mod = install_eden_mod(config);
  ASSERT_TRUE(mod.ok()) << mod.error().to_string();
  EXPECT_EQ(*mod, config / "@tavro_eden");
  fs::path dll = *mod / "tavro_eden_x64.dll", pbo = *mod / "addons/tavro_eden.pbo";
  EXPECT_EQ(test::read_file(dll), image());
  EXPECT_EQ(test::read_file(dll).substr(0, 2), "MZ") << "the Windows build";
  EXPECT_EQ(test::read_file(pbo), pack_pbo(kPboPrefix, addon_entries()));
  // Just "addons" and the DLL: a leftover temporary file beside the DLL would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(*mod), fs::directory_iterator()), 2);

  // The inode would reveal a replacement by rename, the write time a rewrite in place that keeps
  // the inode.
  auto dll_inode = inode(dll), pbo_inode = inode(pbo);
  auto pbo_time = fs::last_write_time(pbo);
  ASSERT_TRUE(install_eden_mod(config).ok());
  EXPECT_EQ(inode(dll), dll_inode) << "equal bytes: not written";
  EXPECT_EQ(inode(pbo), pbo_inode);
  EXPECT_EQ(fs::last_write_time(pbo), pbo_time);
}

TEST(EdenMod, OnlyAFileWhoseBytesDifferIsReplacedAndThenByRename) {
  tavro::test::TempDir t;
  ASSERT_TRUE(install_eden_mod(t.path()).ok());
  fs::path mod = t.path() / "@tavro_eden";
  // The unnamed stream closes at the end of the statement, so the bytes are on file before the
  // install compares them.
  std::ofstream(mod / "addons/tavro_eden.pbo", std::ios::binary) << "changed by hand";
  std::ofstream(mod / "notes.txt") << "the player's own";
  // A game that loaded the old library keeps reading the old file.
  std::ifstream loaded(mod / "tavro_eden_x64.dll", std::ios::binary);
  // Appending keeps the inode, so the stream opened above still refers to this file, now one byte
  // longer than the image.
  std::ofstream(mod / "tavro_eden_x64.dll", std::ios::binary | std::ios::app) << "x";
  auto dll_inode = inode(mod / "tavro_eden_x64.dll");
  ASSERT_TRUE(install_eden_mod(t.path()).ok());
  EXPECT_EQ(test::read_file(mod / "addons/tavro_eden.pbo"), pack_pbo(kPboPrefix, addon_entries()));
  EXPECT_EQ(test::read_file(mod / "tavro_eden_x64.dll"), image());
  EXPECT_NE(inode(mod / "tavro_eden_x64.dll"), dll_inode) << "replaced by rename, not rewritten in place";
  // Read only after the install: the open stream still reaches the old file although its name now
  // belongs to the new one.
  std::string old((std::istreambuf_iterator<char>(loaded)), {});
  EXPECT_EQ(old, image() + "x") << "the loaded file was left as it was";
  EXPECT_EQ(test::read_file(mod / "notes.txt"), "the player's own");
  EXPECT_FALSE(fs::exists(mod / "tavro_eden_x64.dll.tavro-tmp"));
}

TEST(EdenMod, FailuresNameWhatCouldNotBeWritten) {
  tavro::test::TempDir t;
  // A folder standing where the archive belongs lets the folder creation succeed and makes the
  // write of the archive fail.
  fs::create_directories(t.path() / "@tavro_eden/addons/tavro_eden.pbo");
  auto r = install_eden_mod(t.path());
  ASSERT_FALSE(r.ok());
  fs::path pbo = t.path() / "@tavro_eden/addons/tavro_eden.pbo";
  EXPECT_EQ(r.error().to_string(), "writing " + pbo.string() + ": Is a directory (os error 21)");
  // The archive is written before the DLL and its error returns at once, so the DLL's turn never
  // comes.
  EXPECT_FALSE(fs::exists(t.path() / "@tavro_eden/tavro_eden_x64.dll")) << "the extension is not touched";
  // write_if_changed removes its temporary file when the replacement fails.
  EXPECT_FALSE(fs::exists(t.path() / "@tavro_eden/addons/tavro_eden.pbo.tavro-tmp"));

  std::ofstream(t.path() / "file") << "not a folder";
  // With a plain file as the configuration folder, creating the folders already fails; that error
  // is returned without the "writing" prefix and path that write_if_changed adds.
  auto nested = install_eden_mod(t.path() / "file");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().to_string(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tavro::eden
