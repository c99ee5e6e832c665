/*
 * Exercises the file store on real files in temporary folders, and the system store with the
 * keyring out of reach. Besides storing and loading, the cases pin down what happens to a file
 * that is cut short, holds entries of another shape, can't be read or can't be written. They
 * compare exact bytes, permission bits and log lines, because losing or exposing another
 * community's sign-in is what the store must prevent. The keyring store itself is not exercised.
 */
#include "launcher/service/token_stores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "launcher/core/test_state.h"
#include "tests/support/permissions.h"
#include "tests/support/temp_dir.h"

namespace tavro::service {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the nine permission bits and drops the file type that st_mode also carries.
  return st.st_mode & 0777;
}

TEST(FileTokenStore, KeepsOneTokenPerAddressInAPrivateFile) {
  tavro::test::TempDir dir;
  fs::path file = dir / "config" / "tokens.json";
  FileTokenStore store(file);
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  // Removing from a file that doesn't exist succeeds.
  EXPECT_TRUE(store.remove("https://a.example").ok());
  EXPECT_FALSE(fs::exists(file)) << "removing nothing writes nothing";

  ASSERT_TRUE(store.store("https://a.example", "tok-a").ok());
  // A token with two- and three-byte UTF-8 characters has to survive the way through JSON and
  // back.
  ASSERT_TRUE(store.store("https://b.example", "t\xC3\xB6k-\xE2\x82\xAC").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(store.load("https://a.example"), "tok-a");
  EXPECT_EQ(store.load("https://b.example"), "t\xC3\xB6k-\xE2\x82\xAC");
  EXPECT_EQ(store.load("https://A.example"), std::nullopt) << "the address is matched exactly";

  ASSERT_TRUE(store.store("https://a.example", "tok-a2").ok());
  // A second store object on the same path shows that the value comes from the disk and not from
  // memory.
  EXPECT_EQ(FileTokenStore(file).load("https://a.example"), "tok-a2") << "replaced, and kept on disk";
  ASSERT_TRUE(store.remove("https://a.example").ok());
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  EXPECT_EQ(store.load("https://b.example"), "t\xC3\xB6k-\xE2\x82\xAC");
}

// A file cut short (a crash, a full disk) holds sign-ins the launcher can't
// read: it is set aside, private as it was, before the next sign-in replaces it.
TEST(FileTokenStore, ALooseOrBrokenFileIsSetAsideAndReplacedByAPrivateOne) {
  core::test::LogCapture capture;
  tavro::test::TempDir dir;
  // The first entry is complete and the cut falls in the second key. The load below still finds
  // nothing, because a broken file gives no entries at all.
  const std::string cut = R"({"https://a.example":"secret-a","https://b.exa)";
  fs::path file = dir.write("tokens.json", cut);
  fs::permissions(file, fs::perms(0644));
  // A leftover temporary file open to everybody must not pass its mode on to the new tokens.json.
  dir.write("tokens.json.tmp", "left over");
  fs::permissions(dir / "tokens.json.tmp", fs::perms(0666));
  FileTokenStore store(file);
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  ASSERT_TRUE(store.store("https://c.example", "tok").ok());
  EXPECT_EQ(store.load("https://c.example"), "tok");
  EXPECT_EQ(mode_of(file), 0600u);
  const fs::path kept = dir / "tokens.json.broken";
  EXPECT_EQ(tavro::test::read_file(kept), cut);
  EXPECT_EQ(mode_of(kept), 0600u) << "it holds sign-ins";
  // The file is whole again by now, so this save makes no further copy and logs no second line.
  ASSERT_TRUE(store.store("https://c.example", "tok2").ok());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"WARN  tokens.json couldn't be read; the old file is kept as " + kept.string()})
      << "set aside once, and no token is written to the log";
}

// A newer launcher's record or a hand edit in one entry: the others are
// read, and every entry, that one as it stands, outlives a sign-in.
TEST(FileTokenStore, OneEntryOfAnotherShapeKeepsTheOthersAndItself) {
  tavro::test::TempDir dir;
  // The spaces and the 1.5e9 would likely change if the record were parsed and written anew, so
  // they show that its text is kept.
  const std::string newer = R"({"token": "t-new", "expires": 1.5e9, "scopes": ["play"]})";
  fs::path file = dir.write("tokens.json", R"({"https://a.example":"tok-a", "https://new.example": )" + newer +
                                               R"(, "https://b.example":"tok-b","https://n.example":null})");
  FileTokenStore store(file);
  EXPECT_EQ(store.load("https://a.example"), "tok-a");
  EXPECT_EQ(store.load("https://b.example"), "tok-b");
  EXPECT_EQ(store.load("https://new.example"), std::nullopt);
  ASSERT_TRUE(store.store("https://c.example", "tok-c").ok());
  ASSERT_TRUE(store.remove("https://b.example").ok());
  EXPECT_EQ(store.load("https://a.example"), "tok-a");
  EXPECT_EQ(store.load("https://c.example"), "tok-c");
  // Entries come out sorted by address: a, c, n, new. The spaces between entries are gone, those
  // inside the newer record remain.
  EXPECT_EQ(tavro::test::read_file(file), R"({"https://a.example":"tok-a","https://c.example":"tok-c",)"
                                          R"("https://n.example":null,"https://new.example":)" + newer + "}");
  EXPECT_EQ(mode_of(file), 0600u);
  // Signing in again where the entry isn't understood replaces it.
  ASSERT_TRUE(store.store("https://new.example", "tok-new").ok());
  // Only the entry signed in to is replaced, and it reads as an ordinary token from then on.
  EXPECT_EQ(store.load("https://new.example"), "tok-new");
  EXPECT_FALSE(fs::exists(dir / "tokens.json.broken")) << "nothing was broken";
}

// Root reads a file of mode 000 all the same: the store runs on a thread
// that file permissions hold for, as they do for a player.
TEST(FileTokenStore, AFileThatCantBeReadIsNeverReplaced) {
  tavro::test::TempDir dir;
  const std::string held = R"({"https://a.example":"tok-a"})";
  fs::path file = dir.write("tokens.json", held);
  fs::permissions(file, fs::perms::none);
  ASSERT_TRUE(tavro::test::with_file_permissions_enforced([&] {
    FileTokenStore store(file);
    EXPECT_EQ(store.load("https://a.example"), std::nullopt);
    auto st = store.store("https://b.example", "tok-b");
    ASSERT_FALSE(st.ok());
    // The contexts read from the outside in: what was being done, which step failed, then the
    // system's own reason.
    EXPECT_EQ(st.error().to_string(), "saving the sign-in in " + file.string() + ": couldn't read " + file.string() +
                                          ": Permission denied (os error 13)");
    // Removing needs the file's contents as much as storing does, so it fails too instead of
    // reporting a sign-out that didn't happen.
    EXPECT_FALSE(store.remove("https://a.example").ok());
  }));
  // Gives the test itself access again, to compare the bytes with what was written at the start.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tavro::test::read_file(file), held);
}

TEST(FileTokenStore, AFailedSaveIsReported) {
  tavro::test::TempDir dir;
  // The parent is a regular file, so stat on the path below it fails with something other than "no
  // such file". The store takes that as unreadable and gives up before it writes.
  fs::path blocked = dir.write("not-a-folder", "");
  FileTokenStore store(blocked / "tokens.json");
  auto st = store.store("https://a.example", "tok");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("saving the sign-in"), std::string::npos);
  // The message holds the path, and "tokens.json" contains "tok" as well. The closing quote makes
  // the search match the token only as it would stand in JSON text.
  EXPECT_EQ(st.error().to_string().find("tok\""), std::string::npos);
}

TEST(SystemTokenStore, WithoutASecretServiceTheFileIsUsed) {
  // No session bus answers at this address.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavro-bus", 1);
  tavro::test::TempDir dir;
  // The store is chosen at the first call, not here, so the bus address has to be set before the
  // store() below.
  SystemTokenStore store(dir.path());
  ASSERT_TRUE(store.store("https://a.example", "tok").ok());
  // Reading tokens.json through a separate file store proves where the token went.
  EXPECT_EQ(FileTokenStore(dir / "tokens.json").load("https://a.example"), "tok");
  EXPECT_EQ(store.load("https://a.example"), "tok");
  ASSERT_TRUE(store.remove("https://a.example").ok());
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
}

}  // namespace
}  // namespace tavro::service
