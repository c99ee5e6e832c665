/*
 * Checks the Steam lookups against real folders and files in a temporary HOME. Each test makes a
 * SteamHome first, since the lookups read HOME at the time of the call, then lays out folders and
 * files and compares the results, order included. Several tests change a file and ask again, which
 * works because nothing is cached between calls.
 */
#include "launcher/game/steam.h"

#include <gtest/gtest.h>

#include "launcher/game/test_steam.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

using test::library_folders_vdf;
using test::SteamHome;
using Paths = std::vector<fs::path>;

TEST(Steam, NothingInstalled) {
  SteamHome h;
  EXPECT_TRUE(steam_dirs().empty());
  EXPECT_TRUE(steam_libraries().empty());
  EXPECT_TRUE(steam_workshop_dirs().empty());
  EXPECT_EQ(find_arma_exe(), std::nullopt);
  EXPECT_EQ(steam_active_user(), std::nullopt);
  EXPECT_EQ(known_folder(KnownFolder::documents, std::nullopt), std::nullopt);
}

TEST(Steam, RootsInOrderWithLinksResolved) {
  SteamHome h;
  // The Flatpak folder is made first, so the expected order can't come from the order of creation.
  fs::path flatpak = h.flatpak_steam();
  fs::path native = h.native_steam();
  // ~/.steam/steam and ~/.steam/root lead to the native folder itself.
  EXPECT_EQ(steam_dirs(), (Paths{native, native, native, flatpak}));
  // One Steam reached three ways is one library.
  EXPECT_EQ(steam_libraries(), (Paths{native, flatpak}));
}

TEST(Steam, LibrariesHoldingArmaComeFirst) {
  SteamHome h;
  fs::path steam = h.native_steam();
  fs::path games = h.library("games");
  fs::path other = h.library("other");
  // The file lists steam, other, games, and three candidates lead to this Steam, so the file is
  // read three times. Each pass adds games, steam, other and the Steam folder again; the twelve
  // paths fold into three.
  h.write(steam / "steamapps/libraryfolders.vdf",
          library_folders_vdf({{steam.string(), {228980}}, {other.string(), {}}, {games.string() + "/", {107410}}}));
  // The Arma library first; the Steam folder itself is not repeated; a
  // trailing separator doesn't make another library.
  EXPECT_EQ(steam_libraries(), (Paths{games.string() + "/", steam, other}));
}

// Steam's file may name a library through a link; it is still one library
// with one Workshop folder. A library with ";" in its path would split the
// game's mod list, so its Workshop folder is left out.
TEST(Steam, LibrariesAreComparedByWhereTheyLead) {
  SteamHome h;
  fs::path steam = h.native_steam();
  fs::path games = h.library("games");
  fs::create_directories(games / "steamapps/workshop/content/107410");
  fs::create_directory_symlink(games, games.parent_path() / "games-link");
  fs::path odd = h.library("odd;name");
  fs::create_directories(odd / "steamapps/workshop/content/107410");
  // The entry for games comes first because it holds Arma 3, so its spelling stays and the link's,
  // which has the same comparison key, is dropped.
  h.write(steam / "steamapps/libraryfolders.vdf",
          library_folders_vdf({{games.string(), {107410}}, {(games.parent_path() / "games-link").string(), {}},
                               {odd.string(), {}}}));
  // The semicolon removes a library from the Workshop list, not from the library list.
  EXPECT_EQ(steam_libraries(), (Paths{games, odd, steam}));
  EXPECT_EQ(steam_workshop_dirs(), (Paths{games / "steamapps/workshop/content/107410"}));
}

TEST(Steam, EscapedPathsAndUnreadableFiles) {
  SteamHome h;
  fs::path steam = h.native_steam();
  // Doubled backslashes in the file are single ones in the path.
  h.write(steam / "steamapps/libraryfolders.vdf", library_folders_vdf({{"D:\\Games", {107410}}}));
  // A listed path isn't checked for existence, so a folder that isn't on this machine still
  // appears.
  EXPECT_EQ(steam_libraries(), (Paths{"D:\\Games", steam}));
  // The byte 0xFF can't occur in UTF-8, so the whole file is passed over and the Steam folder
  // alone remains.
  h.write(steam / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"/x\xFF\" } }");
  EXPECT_EQ(steam_libraries(), (Paths{steam})) << "a file that isn't UTF-8 is skipped";
}

TEST(Steam, WorkshopAndArmaExecutable) {
  SteamHome h;
  fs::path steam = h.native_steam();
  fs::path a = h.library("a");
  fs::path b = h.library("b");
  h.write(steam / "steamapps/libraryfolders.vdf", library_folders_vdf({{a.string(), {}}, {b.string(), {}}}));
  fs::create_directories(b / "steamapps/workshop/content/107410");
  fs::create_directories(steam / "steamapps/workshop/content/107410");
  // A plain file stands where a's Workshop folder would be, so a gives no entry.
  h.write(a / "steamapps/workshop/content/107410", "a file, not a folder");
  EXPECT_EQ(steam_workshop_dirs(),
            (Paths{b / "steamapps/workshop/content/107410", steam / "steamapps/workshop/content/107410"}));

  fs::create_directories(a / "steamapps/common/Arma 3");  // a folder without the executable
  EXPECT_EQ(find_arma_exe(), std::nullopt);
  fs::path exe = h.install_arma(b);
  EXPECT_EQ(find_arma_exe(), exe);
  // The folder given must hold the executable directly; the Arma 3 folder below it isn't searched.
  EXPECT_EQ(arma_exe_in(b / "steamapps/common"), std::nullopt);
}

TEST(Steam, ActiveUserFromRegistryElseLoginUsers) {
  SteamHome h;
  fs::path steam = h.native_steam();
  h.write(steam / "config/loginusers.vdf",
          R"("users" { "76561198000000001" { "MostRecent" "0" } "76561198000000002" { "MostRecent" "1" } })");
  auto registry = [&](const std::string& user) {
    h.write(h.home() / ".steam/registry.vdf",
            R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "ActiveProcess" { "pid" "1" "ActiveUser" ")" +
                user + R"(" } } } } } })");
  };
  EXPECT_EQ(steam_active_user(), "76561198000000002");
  registry("22202");
  EXPECT_EQ(steam_active_user(), "76561197960287930");
  registry("0");
  EXPECT_EQ(steam_active_user(), "76561198000000002") << "0 means nobody is signed in";
  // One more than the largest 32-bit number, so parsing fails and the lookup falls through to
  // loginusers.vdf.
  registry("4294967296");
  EXPECT_EQ(steam_active_user(), "76561198000000002") << "not a 32-bit account number";
  h.write(h.home() / ".steam/registry.vdf",
          R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "ActiveUser" "5" "ActiveProcess" { } } } } } })");
  EXPECT_EQ(steam_active_user(), "76561198000000002") << "only the running client's value counts";
  // The native file is still there without the value, so the search moves on to this one before
  // loginusers.vdf is tried: 76561197960265728 + 7 = 76561197960265735.
  h.write(h.home() / ".var/app/com.valvesoftware.Steam/.steam/registry.vdf",
          R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "ActiveProcess" { "ActiveUser" "7" } } } } } })");
  EXPECT_EQ(steam_active_user(), "76561197960265735") << "the Flatpak's Steam";
}

TEST(Steam, ArmaLibraryAndKnownFolders) {
  SteamHome h;
  fs::path steam = h.native_steam();
  fs::path games = h.library("games");
  h.write(steam / "steamapps/libraryfolders.vdf", library_folders_vdf({{games.string(), {107410}}}));
  // The library file lists Arma 3, but that affects the order alone; a library counts once the
  // executable is on disk.
  EXPECT_EQ(arma_library(std::nullopt), std::nullopt);
  h.install_arma(games);
  EXPECT_EQ(arma_library(std::nullopt), games);
  // The chosen executable's own library wins over the search.
  fs::path elsewhere = h.library("elsewhere");
  // Nothing exists at this path: the folder names in it are enough.
  EXPECT_EQ(arma_library((elsewhere / "steamapps/common/Arma 3/arma3_x64.exe").string()), elsewhere);
  // This path has no steamapps/common, so the climb reaches the root and the search answers
  // instead.
  EXPECT_EQ(arma_library("/opt/arma/arma3_x64.exe"), games);

  EXPECT_EQ(known_folder(KnownFolder::documents, std::nullopt), std::nullopt) << "no prefix yet";
  fs::path compat = h.make_prefix(games);
  EXPECT_EQ(compat, compat_data_dir(games));
  fs::path user = compat / "pfx/drive_c/users/steamuser";
  EXPECT_EQ(known_folder(KnownFolder::documents, std::nullopt), user / "Documents");
  EXPECT_EQ(known_folder(KnownFolder::local_app_data, std::nullopt), user / "AppData/Local");
}

}  // namespace
}  // namespace tavro::game
