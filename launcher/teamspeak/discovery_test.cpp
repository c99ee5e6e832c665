// Finding TeamSpeak 3 in a fixture Proton prefix: the registry files, the
// search order, the client check's name table, the plugins folder and the
// join link.
#include "launcher/teamspeak/discovery.h"

#include <gtest/gtest.h>

#include "launcher/game/test_steam.h"
#include "launcher/teamspeak/teamspeak_exe.h"
#include "launcher/teamspeak/ts_link.h"
#include "launcher/teamspeak/wine_registry.h"
#include "tests/support/temp_dir.h"

namespace tavro::teamspeak {
namespace {

namespace fs = std::filesystem;
using tavro::test::TempDir;

// Reads registry values from literal text first, then builds small prefixes on disk to check how
// Windows paths, registry folders and install roots lead to one client, and from the client to its
// plugins folder. The Prefix fixture starts nearly bare, and each test adds the files its case
// needs, often between two checks, so the order of the lines matters. The last two tests need no
// prefix: one runs the client check over file names, the other compares whole join links. This
// header precedes the registry texts, so the reader must get past its comment and `#arch` lines.
constexpr const char* kHeader = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n";

// ---- the registry files

struct RegistryCase {
  const char* what;
  std::string file;
  // None covers a missing key, a key without a default value, a value that isn't text and one that
  // is cut off; the reader doesn't tell them apart.
  std::optional<std::string> expected;
};

// Backslashes are escaped twice, for C++ and for the registry file: four in the source are two in
// the file and one in the value.
TEST(WineRegistry, DefaultValueOfAKey) {
  const std::string key = "[Software\\\\TeamSpeak 3 Client] 1700000000\n#time=1da0\n";
  // In the str(7) row the NUL between the two paths becomes a line feed and the closing ones
  // vanish. In the surrogate row d83d gives 3d and de00 gives 200, and 0x10000 + 0x3d * 0x400 +
  // 0x200 is U+1F600. The str(2) row keeps %ProgramFiles% unexpanded.
  const RegistryCase cases[] = {
      {"a plain string", key + "@=\"C:\\\\Program Files\\\\TeamSpeak 3 Client\"\n",
       "C:\\Program Files\\TeamSpeak 3 Client"},
      {"named values around it", key + "\"Version\"=\"3.6.2\"\n@=\"C:\\\\TS\"\n\"n\"=dword:00000001\n", "C:\\TS"},
      {"escapes: a quote, a \\x unit, an octal NUL at the end",
       key + "@=\"\\\"C:\\\\T\\x00e9am\\\\\\\"\\0\"\n", "\"C:\\T\u00e9am\\\""},
      {"UTF-8 left as it is and a surrogate pair", key + "@=\"C:\\\\\xc3\xa9\\xd83d\\xde00\"\n",
       "C:\\\u00e9\U0001F600"},
      {"REG_EXPAND_SZ as stored", key + "@=str(2):\"%ProgramFiles%\\\\TeamSpeak 3 Client\"\n",
       "%ProgramFiles%\\TeamSpeak 3 Client"},
      {"REG_MULTI_SZ joined by line feeds", key + "@=str(7):\"C:\\\\A\\0C:\\\\B\\0\\0\"\n", "C:\\A\nC:\\B"},
      {"hex(2) over two lines, UTF-16LE", key + "@=hex(2):43,00,3a,00,5c,00,\\\n  54,00,53,00,00,00\n", "C:\\TS"},
      {"a DWORD is no text", key + "@=dword:00000001\n", std::nullopt},
      {"binary is no text", key + "@=hex:43,00\n", std::nullopt},
      {"a key without a default value", key + "\"Name\"=\"x\"\n\n[Software\\\\Other] 1\n@=\"C:\\\\X\"\n",
       std::nullopt},
      {"letter case of the key ignored", "[software\\\\teamspeak 3 CLIENT] 1\n@=\"C:\\\\TS\"\n", "C:\\TS"},
      {"a key below it is another key", "[Software\\\\TeamSpeak 3 Client\\\\Sub] 1\n@=\"C:\\\\TS\"\n", std::nullopt},
      {"an unterminated string", key + "@=\"C:\\\\TS\n", std::nullopt},
  };
  // The key is asked for with single backslashes, while the bracket lines in the file double them.
  for (const auto& c : cases)
    EXPECT_EQ(wine_registry_default(kHeader + c.file, "Software\\TeamSpeak 3 Client"), c.expected) << c.what;
}

// ---- the prefix

struct Prefix : ::testing::Test {
  // Declared first because the paths below are built from it, each from the one before; their
  // order must stay.
  TempDir dir;
  fs::path pfx = dir / "compatdata/107410/pfx";
  fs::path c = pfx / "drive_c";
  fs::path user = c / "users/steamuser";

  // Creates the user folder and its parents and nothing else, so roaming AppData has a place while
  // there is no client, registry file or dosdevices folder yet.
  Prefix() { fs::create_directories(user); }
  // The content doesn't matter to the search, which asks only whether a file is there. Another
  // `name` makes a file the search must pass over.
  fs::path client(const fs::path& folder, std::string_view name = kClientExe) const {
    return dir.write((folder / name).string(), "MZ");
  }
  // Writes a file with a single key, so a test that needs two keys in one file puts the text
  // together itself. `key` and `value` are in the file's own syntax: backslashes doubled, and the
  // quotes part of `value`.
  void registry(const char* file, const std::string& key, const std::string& value) const {
    dir.write((pfx / file).string(), std::string(kHeader) + "[" + key + "] 1700000000\n@=" + value + "\n");
  }
  // Built at each call, because prefix_dirs looks at the disk: whether roaming AppData is named
  // depends on the user folder being there at that moment.
  TsDirs dirs() const { return prefix_dirs(pfx); }
};

TEST_F(Prefix, PlacesOfThePrefix) {
  TsDirs d = dirs();
  // None of these four folders exists in the fixture. The roots are named without a look at the
  // disk, and find_teamspeak sorts out later which of them hold a client.
  EXPECT_EQ(d.install_roots, (std::vector<fs::path>{c / "Program Files", c / "Program Files/Programs",
                                                    user / "AppData/Local", user / "AppData/Local/Programs"}));
  EXPECT_EQ(d.roaming_app_data, user / "AppData/Roaming");
  fs::remove_all(user);
  EXPECT_EQ(dirs().roaming_app_data, std::nullopt) << "no user folder yet: no settings folder to name";
}

TEST_F(Prefix, WindowsPathsAsWineReadsThem) {
  fs::create_directories(c / "Program Files/TeamSpeak 3 Client");
  // The backslash after "C:" yields an empty level, which is skipped, and the one at the end
  // leaves nothing more to read, so neither changes the path.
  EXPECT_EQ(unix_path_in_prefix(pfx, "C:\\Program Files\\TeamSpeak 3 Client\\"), c / "Program Files/TeamSpeak 3 Client");
  // No entry is spelled "PROGRAM FILES", so the folder is listed and the matching entry returned
  // under its name on disk.
  EXPECT_EQ(unix_path_in_prefix(pfx, "c:\\PROGRAM FILES\\teamspeak 3 client"), c / "Program Files/TeamSpeak 3 Client")
      << "levels matched without letter case, like Wine";
  // A level that matches nothing keeps the name asked for, so a path can be given for a folder
  // that isn't there yet.
  EXPECT_EQ(unix_path_in_prefix(pfx, "C:\\Program Files\\New"), c / "Program Files/New");
  // Without a dosdevices folder C: falls back to drive_c, and other letters have no such fallback.
  EXPECT_EQ(unix_path_in_prefix(pfx, "D:\\TS"), std::nullopt) << "no such drive";
  EXPECT_EQ(unix_path_in_prefix(pfx, "\\\\server\\share"), std::nullopt);
  EXPECT_EQ(unix_path_in_prefix(pfx, "TeamSpeak 3 Client"), std::nullopt);

  fs::create_directories(pfx / "dosdevices");
  fs::path elsewhere = dir / "games";
  fs::create_directories(elsewhere / "TS");
  // The target lies outside the prefix: seen from pfx it is ../../../games. A relative path that
  // begins with ".." makes the drive keep its dosdevices name.
  fs::create_directory_symlink(elsewhere, pfx / "dosdevices/d:");
  EXPECT_EQ(unix_path_in_prefix(pfx, "D:\\TS"), pfx / "dosdevices/d:/TS") << "drives through dosdevices";

  // Wine's own link for C: names drive_c, as the install roots do.
  fs::create_directory_symlink("../drive_c", pfx / "dosdevices/c:");
  EXPECT_EQ(unix_path_in_prefix(pfx, "C:\\Program Files\\TeamSpeak 3 Client"), c / "Program Files/TeamSpeak 3 Client");
  // The link resolves to drive_c/users inside the prefix, so the drive is named pfx/drive_c/users,
  // and "steamuser" is then added to it.
  fs::create_directory_symlink("../drive_c/users", pfx / "dosdevices/u:");
  EXPECT_EQ(unix_path_in_prefix(pfx, "U:\\steamuser"), user) << "any drive that leads into the prefix";
}

TEST_F(Prefix, AClientFoundThroughTheRegistryHasThePathOfTheSameClientFoundInItsFolder) {
  fs::create_directories(pfx / "dosdevices");
  fs::create_directory_symlink("../drive_c", pfx / "dosdevices/c:");
  fs::path exe = client(c / "Program Files/TeamSpeak 3 Client");
  // The registry is searched before the install roots, so the path returned below comes from this
  // key. Were the drive not renamed to drive_c, it would read dosdevices/c:/… and differ from
  // `exe`.
  registry("user.reg", "Software\\\\TeamSpeak 3 Client", "\"C:\\\\Program Files\\\\TeamSpeak 3 Client\"");
  EXPECT_EQ(registry_folders(dirs()), std::vector<fs::path>{c / "Program Files/TeamSpeak 3 Client"});
  EXPECT_EQ(find_teamspeak(dirs()), exe);
}

TEST_F(Prefix, RegistryFoldersInKeyOrder) {
  // The key searched last is written first, so the order of the result has to come from the list
  // of keys and not from the file.
  registry("system.reg", "SOFTWARE\\\\WOW6432Node\\\\TeamSpeak 3 Client", "\"C:\\\\Third\"");
  // The stored value is "C:\First\" with its quotes. Dropping them leaves C:\First\, which becomes
  // drive_c/First. Neither First nor Third exists on disk: the folders are named here, and whether
  // they hold a client is checked later.
  dir.write((pfx / "user.reg").string(),
            std::string(kHeader) + "[Software\\\\TeamSpeak 3 Client] 1\n@=\"\\\"C:\\\\First\\\\\\\"\"\n\n"
                                   "[Software\\\\Other] 1\n@=\"C:\\\\Nope\"\n");
  auto sys = tavro::test::read_file(pfx / "system.reg");
  // Added below the WOW6432Node key by hand. It is searched before that key, but its DWORD is no
  // text, so the search goes on to the next one.
  dir.write((pfx / "system.reg").string(), sys + "\n[SOFTWARE\\\\TeamSpeak 3 Client] 1\n@=dword:00000001\n");
  EXPECT_EQ(registry_folders(dirs()), (std::vector<fs::path>{c / "First", c / "Third"}))
      << "quotes dropped, a trailing backslash kept working, a DWORD skipped";
  EXPECT_TRUE(registry_folders(TsDirs{}).empty());
}

TEST_F(Prefix, FindTeamspeakSearchOrder) {
  EXPECT_EQ(find_teamspeak(dirs()), std::nullopt);

  // Only %LOCALAPPDATA%\Programs holds it: found after the three earlier roots.
  fs::path local = client(user / "AppData/Local/Programs/TeamSpeak 3 Client");
  EXPECT_EQ(find_teamspeak(dirs()), local);
  // A folder named like the client is no hit; the 32-bit client alone isn't found.
  fs::create_directories(c / "Program Files/TeamSpeak 3 Client/ts3client_win64.exe");
  client(c / "Program Files/Programs/TeamSpeak 3 Client", "ts3client_win32.exe");
  EXPECT_EQ(find_teamspeak(dirs()), local);
  // Install roots in order: Program Files before Local AppData.
  fs::path program_files = client(c / "Program Files/Programs/TeamSpeak 3 Client");
  EXPECT_EQ(find_teamspeak(dirs()), program_files);

  // A registry folder without the client doesn't stop the search; one with
  // it comes before every install root.
  registry("user.reg", "Software\\\\TeamSpeak 3 Client", "\"C:\\\\Empty\"");
  fs::create_directories(c / "Empty");
  EXPECT_EQ(find_teamspeak(dirs()), program_files);
  fs::path custom = client(c / "Games/TS3");
  // The user hive still names C:\Empty, so that candidate is tried first and passed over. This
  // second one then wins over the client in Program Files/Programs.
  registry("system.reg", "SOFTWARE\\\\TeamSpeak 3 Client", "\"C:\\\\Games\\\\TS3\"");
  EXPECT_EQ(find_teamspeak(dirs()), custom);
}

TEST_F(Prefix, InstallDirsOfArmasPrefix) {
  // Uses this home's Steam library and not the fixture's prefix. Steam, Arma 3 and the prefix are
  // added one by one, and no prefix is named until the last is there.
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  EXPECT_EQ(teamspeak_install_dirs(std::nullopt).prefix, std::nullopt) << "no Arma 3, no prefix";
  fs::path exe = h.install_arma(steam);
  EXPECT_EQ(teamspeak_install_dirs(exe.string()).prefix, std::nullopt) << "Arma 3 never ran: no prefix yet";
  fs::path compat = h.make_prefix(steam);
  TsDirs d = teamspeak_install_dirs(exe.string());
  EXPECT_EQ(d.prefix, compat / "pfx");
  // Named because the prefix has its user folder; without that folder this would be none.
  EXPECT_EQ(d.roaming_app_data, compat / "pfx/drive_c/users/steamuser/AppData/Roaming");
  EXPECT_EQ(teamspeak_install_dirs(std::nullopt).prefix, compat / "pfx") << "the first library with Arma 3";
}

TEST_F(Prefix, PluginsFolder) {
  fs::path folder = c / "Program Files/TeamSpeak 3 Client";
  fs::path exe = client(folder);
  const fs::path roaming = user / "AppData/Roaming/TS3Client/plugins";
  const fs::path portable = folder / "config/plugins";
  struct Case {
    const char* what;
    // None means that no file is written, which differs from a file without the setting.
    std::optional<std::string> ini;
    fs::path expected;
  };
  // The value is compared as text, so 00 isn't 0. A line with another value doesn't end the
  // reading, and the last line needs no line feed. A single byte that isn't UTF-8 discards the
  // whole file, even though its first line alone would make the client portable.
  const Case cases[] = {
      {"no config_location.ini", std::nullopt, roaming},
      {"a header, the key in lower case, blanks around", "[Main]\r\n configlocation = 0 \r\n", portable},
      {"value 1", "ConfigLocation=1\n", roaming},
      {"value 00", "ConfigLocation=00\n", roaming},
      {"a later line still counts", "ConfigLocation=1\nConfigLocation=0", portable},
      {"a line without an equals sign", "ConfigLocation 0\n", roaming},
      {"not UTF-8", "ConfigLocation=0\n\xff\n", roaming},
  };
  for (const auto& k : cases) {
    // Clears the file of the row before, so that a row without one really runs without it.
    // Removing a file that isn't there is no error.
    fs::remove(folder / "config_location.ini");
    if (k.ini) dir.write((folder / "config_location.ini").string(), *k.ini);
    EXPECT_EQ(ts_plugins_dir(exe, dirs()), k.expected) << k.what;
  }
  EXPECT_EQ(ts_plugins_dir(std::nullopt, dirs()), roaming) << "without a client: the roaming folder";
  EXPECT_EQ(ts_plugins_dir(std::nullopt, TsDirs{}), std::nullopt);
}

// ---- the client check and the link

TEST(CheckTeamspeakExe, NameTable) {
  // The files hold just an "x": the check goes by the name and by the file being there, not by its
  // content.
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> refusal;  // after the path
  };
  // Letter case is ignored, and the 32-bit client passes when it is chosen, although
  // find_teamspeak looks for the 64-bit one alone.
  const Case cases[] = {
      {"ts3client_win64.exe", std::nullopt},
      {"TS3Client_Win64.EXE", std::nullopt},
      {"ts3client_win32.exe", std::nullopt},
      {"ts3client_linux_amd64",
       " is the Linux TeamSpeak 3, which can't load ACRE2's or TFAR's plugin; use the Windows TeamSpeak 3 installed "
       "in Arma's Proton prefix (Install TeamSpeak does it for you)"},
      {"ts3client_runscript.sh",
       " is the Linux TeamSpeak 3, which can't load ACRE2's or TFAR's plugin; use the Windows TeamSpeak 3 installed "
       "in Arma's Proton prefix (Install TeamSpeak does it for you)"},
      {"TeamSpeak.exe",
       " is the newer TeamSpeak, which ACRE2 and TFAR don't support; choose TeamSpeak 3's ts3client_win64.exe "
       "instead"},
      {"ts3client.exe", " isn't the TeamSpeak 3 client; choose ts3client_win64.exe in the TeamSpeak 3 Client folder"},
  };
  for (const auto& c : cases) {
    fs::path file = dir.write(c.name, "x");
    auto checked = check_teamspeak_exe(file.string());
    if (c.refusal) {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().to_string(), file.string() + *c.refusal);
    } else {
      EXPECT_TRUE(checked.ok()) << c.name;
    }
  }
  // A folder with the client's name gets the same answer as a path that leads nowhere, so the
  // check asks for a file and not merely for an entry.
  fs::create_directories(dir / "folder/ts3client_win64.exe");
  for (fs::path missing : {dir / "folder/ts3client_win64.exe", dir / "gone/ts3client_win64.exe"}) {
    auto checked = check_teamspeak_exe(missing.string());
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().to_string(), missing.string() + " doesn't exist");
  }
}

TEST(Ts3serverLink, Parts) {
  // Blanks around the nickname go, while the two inside stay and become %20%20.
  EXPECT_EQ(ts3server_link({"ts.example.org", 9987, std::nullopt}, "  Alice  Smith "),
            "ts3server://ts.example.org?port=9987&nickname=Alice%20%20Smith");
  EXPECT_EQ(ts3server_link({"ts.example.org", 9987, ""}, " \t"), "ts3server://ts.example.org?port=9987")
      << "a blank nickname and an empty password leave their parts out";
  // The & and = have to be escaped, since bare ones would end the part early or start another.
  EXPECT_EQ(ts3server_link({"h", 1, " p@w&=d "}, "a&b=c@d"), "ts3server://h?port=1&nickname=a%26b%3Dc@d&password=%20p@w%26%3Dd%20")
      << "the password is not trimmed; @ stays";
}

}  // namespace
}  // namespace tavro::teamspeak
