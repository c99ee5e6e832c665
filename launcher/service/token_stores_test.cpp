#include "launcher/service/token_stores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace tavro::service {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(FileTokenStore, KeepsOneTokenPerAddressInAPrivateFile) {
  tavro::test::TempDir dir;
  fs::path file = dir / "config" / "tokens.json";
  FileTokenStore store(file);
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  EXPECT_TRUE(store.remove("https://a.example").ok());
  EXPECT_FALSE(fs::exists(file)) << "removing nothing writes nothing";

  ASSERT_TRUE(store.store("https://a.example", "tok-a").ok());
  ASSERT_TRUE(store.store("https://b.example", "t\xC3\xB6k-\xE2\x82\xAC").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(store.load("https://a.example"), "tok-a");
  EXPECT_EQ(store.load("https://b.example"), "t\xC3\xB6k-\xE2\x82\xAC");
  EXPECT_EQ(store.load("https://A.example"), std::nullopt) << "the address is matched exactly";

  ASSERT_TRUE(store.store("https://a.example", "tok-a2").ok());
  EXPECT_EQ(FileTokenStore(file).load("https://a.example"), "tok-a2") << "replaced, and kept on disk";
  ASSERT_TRUE(store.remove("https://a.example").ok());
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  EXPECT_EQ(store.load("https://b.example"), "t\xC3\xB6k-\xE2\x82\xAC");
}

TEST(FileTokenStore, ALooseOrBrokenFileIsReplacedByAPrivateOne) {
  tavro::test::TempDir dir;
  fs::path file = dir.write("tokens.json", "{not json");
  fs::permissions(file, fs::perms(0644));
  dir.write("tokens.json.tmp", "left over");
  fs::permissions(dir / "tokens.json.tmp", fs::perms(0666));
  FileTokenStore store(file);
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  ASSERT_TRUE(store.store("https://a.example", "tok").ok());
  EXPECT_EQ(store.load("https://a.example"), "tok");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(FileTokenStore, AFailedSaveIsReported) {
  tavro::test::TempDir dir;
  fs::path blocked = dir.write("not-a-folder", "");
  FileTokenStore store(blocked / "tokens.json");
  auto st = store.store("https://a.example", "tok");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("saving the sign-in"), std::string::npos);
  EXPECT_EQ(st.error().to_string().find("tok\""), std::string::npos);
}

TEST(SystemTokenStore, WithoutASecretServiceTheFileIsUsed) {
  // No session bus answers at this address.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavro-bus", 1);
  tavro::test::TempDir dir;
  SystemTokenStore store(dir.path());
  ASSERT_TRUE(store.store("https://a.example", "tok").ok());
  EXPECT_EQ(FileTokenStore(dir / "tokens.json").load("https://a.example"), "tok");
  EXPECT_EQ(store.load("https://a.example"), "tok");
  ASSERT_TRUE(store.remove("https://a.example").ok());
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
}

}  // namespace
}  // namespace tavro::service
