/*
 * Checks how profile folders become a list, first through profiles_in on a hand-made Documents
 * folder, then through the list_profiles command on a Steam folder with a Proton prefix. The
 * command tests compare the whole JSON text, which fixes the field names and their order as well.
 */
#include "launcher/game/profiles.h"

#include <gtest/gtest.h>

#include "launcher/core/test_state.h"
#include "launcher/game/game_commands.h"
#include "launcher/game/test_steam.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

// Stands for the Documents folder. The default's folder is absent until main_profile() is called,
// so a test can look at the list before and after.
struct Documents {
  tavro::test::TempDir dir;
  // Takes the name as it stands on disk, so callers pass it percent-encoded.
  fs::path other(std::string_view name) const {
    fs::path p = dir / "Arma 3 - Other Profiles" / name;
    fs::create_directories(p);
    return p;
  }
  void main_profile() const { fs::create_directories(dir / "Arma 3"); }
};

TEST(Profiles, DefaultFirstThenOthersSortedByLowerCasedName) {
  Documents d;
  d.main_profile();
  // Made out of order and in mixed case: sorted by bytes, "Sgt Pepper" would come before "beta".
  fs::path beta = d.other("beta"), alpha = d.other("Alpha"), charlie = d.other("charlie");
  fs::path spaced = d.other("Sgt%20Pepper");
  // A plain file among the folders must be skipped.
  d.dir.write("Arma 3 - Other Profiles/file", "not a profile");
  // The default's name is checked for blankness but not trimmed. A decoded name goes with the
  // undecoded path, since the path must still open the folder.
  EXPECT_EQ(profiles_in(d.dir.path(), " Me "), (std::vector<ArmaProfile>{{" Me ", (d.dir / "Arma 3").string(), true},
                                                                         {"Alpha", alpha.string(), false},
                                                                         {"beta", beta.string(), false},
                                                                         {"charlie", charlie.string(), false},
                                                                         {"Sgt Pepper", spaced.string(), false}}));
}

TEST(Profiles, DefaultNeedsItsFolderAndANonBlankName) {
  Documents d;
  d.other("steamuser");
  // Without Documents/Arma 3 a profile folder named like the user is an
  // ordinary profile.
  EXPECT_EQ(profiles_in(d.dir.path(), "steamuser"),
            (std::vector<ArmaProfile>{{"steamuser", (d.dir / "Arma 3 - Other Profiles/steamuser").string(), false}}));
  // With the main folder there, the default takes the place of the folder that shares its name.
  d.main_profile();
  EXPECT_EQ(profiles_in(d.dir.path(), "SteamUser").size(), 1u) << "the default's twin is left out, ASCII case aside";
  // A blank name gives no default, so the one entry left is the ordinary steamuser folder.
  EXPECT_EQ(profiles_in(d.dir.path(), " \t").size(), 1u);
  EXPECT_FALSE(profiles_in(d.dir.path(), " \t")[0].is_default);
}

TEST(Profiles, NamesAreDecodedLeniently) {
  Documents d;
  d.other("%41%zz%4");    // %41 is "A"; the rest stay
  d.other("%C3%A9t%C3");  // a cut UTF-8 sequence becomes U+FFFD
  d.other("%20%20");      // blank after decoding
  auto profiles = profiles_in(d.dir.path(), "");
  // The third folder decodes to two spaces and is left out.
  ASSERT_EQ(profiles.size(), 2u);
  // Neither %zz nor the cut %4 is a full pair of hex digits, so both stay as written.
  EXPECT_EQ(profiles[0].name, "A%zz%4");
  EXPECT_EQ(profiles[1].name, "\xC3\xA9t\xEF\xBF\xBD");
}

TEST(Profiles, LinksToFoldersAreNotProfiles) {
  Documents d;
  fs::path real = d.other("Real");
  // The link points to its neighbour in the same folder, so following it would list one profile
  // twice.
  fs::create_directory_symlink(real, d.dir / "Arma 3 - Other Profiles/Link");
  auto profiles = profiles_in(d.dir.path(), "x");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].name, "Real");
}

TEST(Profiles, CommandListsThePrefixProfiles) {
  test::SteamHome h;
  core::test::TestState t;
  core::CommandTable table;
  register_game_commands(table, {});
  // Before Steam is set up the command succeeds with an empty list instead of failing.
  EXPECT_EQ(core::test::call(table, *t.state, "list_profiles"), std::make_pair(true, std::string("[]")));

  fs::path library = h.native_steam();
  h.install_arma(library);
  // The prefix's Windows user is steamuser, which is also the name expected for the default
  // profile.
  fs::path documents = h.make_prefix(library) / "pfx/drive_c/users/steamuser/Documents";
  fs::create_directories(documents / "Arma 3");
  fs::create_directories(documents / "Arma 3 - Other Profiles/Bob");
  auto [ok, json] = core::test::call(table, *t.state, "list_profiles");
  EXPECT_TRUE(ok);
  EXPECT_EQ(json, R"([{"name":"steamuser","path":")" + (documents / "Arma 3").string() +
                      R"(","default":true},{"name":"Bob","path":")" +
                      (documents / "Arma 3 - Other Profiles/Bob").string() + R"(","default":false}])");
}

// A profile folder whose name isn't UTF-8 can't be written for the page:
// the others are still listed, and the log names the one that isn't.
TEST(Profiles, AFolderNameThatIsntUtf8LeavesOnlyThatProfileOut) {
  test::SteamHome h;
  core::test::TestState t;
  core::CommandTable table;
  register_game_commands(table, {});
  fs::path library = h.native_steam();
  h.install_arma(library);
  fs::path documents = h.make_prefix(library) / "pfx/drive_c/users/steamuser/Documents";
  fs::create_directories(documents / "Arma 3 - Other Profiles/Bob");
  // A lone E9 byte is a valid Linux file name but not valid UTF-8.
  fs::create_directories(documents / "Arma 3 - Other Profiles/Caf\xE9");
  core::test::LogCapture log;
  auto [ok, json] = core::test::call(table, *t.state, "list_profiles");
  EXPECT_TRUE(ok) << json;
  // profiles_in cleans the name but keeps the raw path, so it is the command that has to leave
  // this entry out.
  EXPECT_EQ(json, R"([{"name":"Bob","path":")" + (documents / "Arma 3 - Other Profiles/Bob").string() +
                      R"(","default":false}])");
  // The log shows the bad byte as U+FFFD, so the line itself is valid UTF-8.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN  the Arma profile in " + documents.string() +
                                                  "/Arma 3 - Other Profiles/Caf\xEF\xBF\xBD isn't listed: the "
                                                  "launcher can't show a folder whose name isn't UTF-8"});
}

}  // namespace
}  // namespace tavro::game
