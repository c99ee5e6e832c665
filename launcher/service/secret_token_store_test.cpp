// Runs inside a private D-Bus session with an unlocked gnome-keyring (see
// run_with_keyring.sh): the real Secret Service path of the token store.
#include <gtest/gtest.h>

#include "launcher/service/token_stores.h"
#include "tests/support/temp_dir.h"

namespace tavro::service {
namespace {

TEST(SecretTokenStore, StoresReplacesAndRemovesPerAddress) {
  ASSERT_TRUE(SecretTokenStore::available()) << "the keyring of the test session should answer";
  SecretTokenStore store;
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  ASSERT_TRUE(store.store("https://a.example", "tok-a").ok());
  ASSERT_TRUE(store.store("https://b.example", "t\xC3\xB6k-\xE2\x82\xAC").ok());
  EXPECT_EQ(store.load("https://a.example"), "tok-a");
  EXPECT_EQ(store.load("https://b.example"), "t\xC3\xB6k-\xE2\x82\xAC");
  EXPECT_EQ(store.load("https://a.example/"), std::nullopt);
  ASSERT_TRUE(store.store("https://a.example", "tok-a2").ok());
  EXPECT_EQ(store.load("https://a.example"), "tok-a2");
  ASSERT_TRUE(store.remove("https://a.example").ok());
  EXPECT_EQ(store.load("https://a.example"), std::nullopt);
  EXPECT_TRUE(store.remove("https://never.example").ok());
  EXPECT_EQ(store.load("https://b.example"), "t\xC3\xB6k-\xE2\x82\xAC");
}

TEST(SecretTokenStore, TheSystemStoreUsesTheKeyringAndClearsOldFileTokens) {
  tavro::test::TempDir dir;
  // A token left in the file by a run without the keyring.
  ASSERT_TRUE(FileTokenStore(dir / "tokens.json").store("https://c.example", "old").ok());
  SystemTokenStore store(dir.path());
  ASSERT_TRUE(store.store("https://c.example", "new").ok());
  EXPECT_EQ(SecretTokenStore().load("https://c.example"), "new");
  EXPECT_EQ(FileTokenStore(dir / "tokens.json").load("https://c.example"), "old");
  ASSERT_TRUE(store.remove("https://c.example").ok());
  EXPECT_EQ(SecretTokenStore().load("https://c.example"), std::nullopt);
  EXPECT_EQ(FileTokenStore(dir / "tokens.json").load("https://c.example"), std::nullopt);
}

}  // namespace
}  // namespace tavro::service
