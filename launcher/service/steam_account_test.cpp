/*
 * Checks the two parsers on texts built in memory, then the order of the sources on a temporary
 * home folder. The helpers wrap the varying part, an ActiveUser line or a list of accounts, in the
 * nesting the parsers expect, so each case shows only what matters to it.
 */
#include "launcher/service/steam_account.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavro::service {
namespace {

// The "999" directly under Steam is a decoy: a parser that ignored the section path would return
// it.
std::string registry(const std::string& active_user) {
  return R"("Registry"
{
	"HKCU"
	{
		"Software"
		{
			"Valve"
			{
				"Steam"
				{
					"ActiveUser"		"999"
					"ActiveProcess"
					{
						"pid"		"4242"
						)" + active_user + R"(
					}
				}
			}
		}
	}
})";
}

std::string login_users(const std::string& accounts) { return "\"users\"\n{\n" + accounts + "}\n"; }
std::string account(const std::string& id, const std::string& most_recent) {
  return "\t\"" + id + "\"\n\t{\n\t\t\"AccountName\"\t\t\"x\"\n\t\t\"MostRecent\"\t\t\"" + most_recent + "\"\n\t}\n";
}

TEST(SteamAccount, ActiveUserOfTheRegistry) {
  // 76561197960265728 + 12345678 = 76561197972611406.
  EXPECT_EQ(active_user_of_registry(registry(R"("ActiveUser"		"12345678")")), "76561197972611406");
  EXPECT_EQ(active_user_of_registry(registry(R"("activeuser" "1")")), "76561197960265729");
  EXPECT_EQ(active_user_of_registry(registry(R"("ActiveUser"		"0")")), std::nullopt);
  EXPECT_EQ(active_user_of_registry(registry(R"("ActiveUser"		"x1")")), std::nullopt);
  EXPECT_EQ(active_user_of_registry(registry("")), std::nullopt) << "the key outside ActiveProcess doesn't count";
  // The text stops inside a name. That name becomes the last token with nothing after it to pair
  // with, so the loop ends without a match.
  EXPECT_EQ(active_user_of_registry("\"Registry\" { \"HKCU\" { \"Software"), std::nullopt);
}

TEST(SteamAccount, MostRecentLoginUser) {
  const std::string a = "76561197960265730", b = "76561197960265731";
  EXPECT_EQ(most_recent_login_user(login_users(account(a, "0") + account(b, "1"))), b);
  EXPECT_EQ(most_recent_login_user(login_users(account(a, "0") + account(b, "0"))), a) << "else the first";
  // With two accounts marked, the earlier one in the file is returned.
  EXPECT_EQ(most_recent_login_user(login_users(account(a, "1") + account(b, "1"))), a);
  EXPECT_EQ(most_recent_login_user(login_users(account("76561197960265728", "1") + account("name", "1"))),
            std::nullopt)
      << "ids below the lowest individual account and names are never chosen";
  // The marked id stands for account number 0 and is passed over, so b is returned as the first
  // valid account although its own mark is "0".
  EXPECT_EQ(most_recent_login_user(login_users(account("76561197960265728", "1") + account(b, "0"))), b);
  EXPECT_EQ(most_recent_login_user(""), std::nullopt);
}

TEST(SteamAccount, FromTheHomeFolder) {
  tavro::test::TempDir home;
  EXPECT_EQ(steam_active_user_in(home.path()), std::nullopt);
  home.write(".local/share/Steam/config/loginusers.vdf", login_users(account("76561197960265740", "1")));
  EXPECT_EQ(steam_active_user_in(home.path()), "76561197960265740");
  home.write(".steam/registry.vdf", registry(R"("ActiveUser"		"0")"));
  EXPECT_EQ(steam_active_user_in(home.path()), "76561197960265740") << "no running account: the login users";
  // Now both sources name an account, and the registry's 20 (…728 + 20 = …748) outranks the login
  // file's …740.
  home.write(".steam/registry.vdf", registry(R"("ActiveUser"		"20")"));
  EXPECT_EQ(steam_active_user_in(home.path()), "76561197960265748");
}

}  // namespace
}  // namespace tavro::service
