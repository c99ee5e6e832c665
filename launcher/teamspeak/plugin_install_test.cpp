// Installing the radio plugins into a fixture TeamSpeak in Arma's prefix:
// which radio mod a server has, the decision per file, version markers,
// the control key file, failures and locked files.
#include "launcher/teamspeak/plugin_install.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "launcher/game/test_steam.h"
#include "launcher/teamspeak/commands.h"
#include "radio_plugin/clip/clip.h"
#include "launcher/teamspeak/test_zip.h"

namespace tavro::teamspeak {
namespace {

namespace fs = std::filesystem;
using service::ServerMod;

// A plugin library with a version marker; the prefix is put together here
// so this file doesn't hold it in one piece.
std::string plugin_image(std::string_view version, std::string_view filler = "code") {
  // An empty version gives an image with no marker at all; OwnPluginVersions uses it on both the
  // installed and the offered side.
  if (version.empty()) return "MZ no marker " + std::string(filler);
  return "MZ" + std::string(filler) + "TAVRO-RADIO-VERS" + "ION=" + std::string(version) + std::string(1, '\0') + "end";
}

// The span only borrows the string's bytes, so the string must outlive the call that takes the
// span; run() passes the fixture's own member for that reason.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

ServerMod mod(std::int64_t id, std::string name, std::string folder) {
  ServerMod m;
  m.id = id;
  m.name = std::move(name);
  m.folder = std::move(folder);
  return m;
}

TEST(OwnPlugin, TheLauncherCarriesTheWindowsPlugin) {
  auto image = radio_plugin_image();
  std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  EXPECT_TRUE(bytes.starts_with("MZ")) << "a Windows library";
  // The expected version is fixed here, so the marker in the embedded plugin and this line have to
  // change together.
  EXPECT_EQ(radio::parse_version_marker(bytes), (radio::PluginVersion{0, 2, 0}));
  auto files = ts_plugin_files(image, "k");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "tavro_radio_win64.dll");
  EXPECT_EQ(files[0].bytes, bytes);
  // The key is stored exactly as given, with no line end, and comes after the plugin itself,
  // because the installer writes files in list order.
  EXPECT_EQ(files[1], (PluginFile{"tavro_radio/key", "k", true}));
}

TEST(RadioMods, KindFromNameAndFolder) {
  struct Case {
    const char* name;
    const char* folder;
    std::optional<RadioMod> kind;
  };
  // "ACRE-2 and TFAR" reads as "acre 2 and tfar", which fits both kinds, and ACRE2 wins.
  // "Task__Force" turns into "task  force" with two blanks, so only a folder such as "@tfar_beta"
  // can still make it TFAR. The name starting with U+0100 looks like an A but is another letter
  // and doesn't match.
  const Case cases[] = {
      {"ACRE2", "@acre", RadioMod::acre2},
      {"Advanced Combat Radio", "@acre_2", RadioMod::acre2},
      {"ACRE-2 and TFAR", "@x", RadioMod::acre2},
      {"Task-Force Radio", "@radio", RadioMod::tfar},
      {"Task__Force", "@radio", std::nullopt},
      {"Task__Force", "@tfar_beta", RadioMod::tfar},
      {"\u0100CRE2", "@a", std::nullopt},
      {"CBA_A3", "@cba_a3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(radio_mod_kind(mod(1, c.name, c.folder)), c.kind) << c.name;
}

TEST(RadioMods, KnownIdsDecideFirst) {
  auto tfar_named = mod(5, "task_force_radio", "@tfar");
  auto acre = mod(751965892, "Radio", "@r");
  auto acre_named = mod(6, "ACRE2 extras", "@acre2x");
  auto tfar_id_named_acre = mod(620019431, "acre2", "@acre2");
  // Mod 5 comes first and is TFAR by name, yet 751965892 is the first known id and settles on
  // ACRE2. Mod 6 then joins by name, 5 drops out as the other kind, and 620019431 drops out
  // because its id makes it TFAR whatever its name says.
  auto got = radio_mods_of({tfar_named, acre_named, acre, tfar_id_named_acre});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, RadioMod::acre2) << "a known id is looked for first";
  std::vector<std::int64_t> ids;
  for (const auto& m : got->second) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{751965892, 6})) << "known ids first; a known id of the other kind never";
  EXPECT_EQ(radio_mods_of({mod(1, "CBA", "@cba")}), std::nullopt);
  EXPECT_EQ(radio_mods_of({}), std::nullopt);
}

// A Steam home with Arma, its prefix, a TeamSpeak client in that prefix and an ACRE2 mod on disk.
// The members are initialised in the order they are declared and later ones use earlier ones, so h
// has to stay first and pfx before client and plugins.
struct Install : ::testing::Test {
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path pfx = h.make_prefix(steam) / "pfx";
  fs::path client = h.write(pfx / "drive_c/Program Files/TeamSpeak 3 Client/ts3client_win64.exe", "MZ");
  // Only the path is set here; the folder doesn't exist until an install creates it, which lets
  // tests check that nothing was installed by its absence.
  fs::path plugins = pfx / "drive_c/users/steamuser/AppData/Roaming/TS3Client/plugins";
  fs::path mods = h.dir / "mods";
  std::string own = plugin_image("0.2.0");
  core::Settings settings;
  service::Server server;

  Install() {
    settings.arma_exe = exe.string();
    settings.mods_dir = mods.string();
    settings.radio_plugin_key = std::string(32, 'k');
    // The mod that is no radio mod stands first, so each default run also shows that such a mod is
    // passed over.
    server.mods = {mod(1, "CBA", "@cba"), mod(751965892, "ACRE2", "@acre2")};
    h.write(mods / "@acre2/plugin/acre2_win64.dll", "acre64");
  }
  // Reads settings, server and own at the time of the call, so a test changes those members and
  // then runs again.
  RadioPluginStatus run() const { return install_ts_plugin(settings, server, bytes_of(own)); }
  std::string installed(const std::string& name) const { return tavro::test::read_file(plugins / name); }
  // The whole status for the default ACRE2 server, so a test also notices a field it didn't mean
  // to change. Tests that expect no client or no mod folder reset that one field afterwards.
  RadioPluginStatus expected(std::optional<std::string> plugin, std::optional<std::string> error = std::nullopt) const {
    return {"acre2", client.string(), (mods / "@acre2").string(), std::move(plugin), std::move(error)};
  }
};

TEST_F(Install, NoRadioModNoLookups) {
  server.mods = {mod(1, "CBA", "@cba")};
  fs::remove(client);
  // With no radio mod every field stays unset, and the missing client isn't reported as an error.
  EXPECT_EQ(run(), RadioPluginStatus{});
  EXPECT_FALSE(fs::exists(plugins));
}

TEST_F(Install, Acre2GetsItsPluginThenOursAndTheKey) {
  EXPECT_EQ(run(), expected("installed"));
  EXPECT_EQ(installed("acre2_win64.dll"), "acre64");
  EXPECT_EQ(installed("tavro_radio_win64.dll"), own);
  EXPECT_EQ(installed("tavro_radio/key"), settings.radio_plugin_key);
  struct stat st;
  ASSERT_EQ(::stat((plugins / "tavro_radio/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key is readable by the player only";
  for (const auto& e : fs::recursive_directory_iterator(plugins))
    EXPECT_NE(e.path().extension(), ".tavro-tmp") << "no temporary file is left";

  // The second run finds the same bytes in all three files and the right mode on the key, so it
  // has nothing to replace.
  EXPECT_EQ(run(), expected("up_to_date")) << "nothing changed on disk";
  ::chmod((plugins / "tavro_radio/key").c_str(), 0644);
  // The key's bytes are unchanged here and only its mode differs. One rewritten file is enough to
  // make the whole run count as installed.
  EXPECT_EQ(run(), expected("installed")) << "a key file readable by others is written again";
  ASSERT_EQ(::stat((plugins / "tavro_radio/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  settings.radio_plugin_key.clear();
  // Clears away the key file of the earlier runs, so that its absence below shows this run wrote
  // none.
  fs::remove_all(plugins);
  EXPECT_EQ(run(), expected("installed"));
  EXPECT_FALSE(fs::exists(plugins / "tavro_radio/key")) << "no key yet, no key file";
}

TEST_F(Install, OwnPluginVersions) {
  struct Case {
    const char* what;
    std::string installed;
    std::string offered;
    bool replaced;
  };
  // Versions compare number by number: 0.2.10 is newer than 0.2.9, though as text it would sort
  // before it. Only a strictly newer installed plugin stays, so equal versions come down to the
  // bytes, and an offered plugin without a marker ranks below even 0.0.1.
  const Case cases[] = {
      {"a newer installed plugin stays", plugin_image("0.3.0"), plugin_image("0.2.0"), false},
      {"a higher patch counts as newer", plugin_image("0.2.10"), plugin_image("0.2.9"), false},
      {"an installed plugin without a marker is replaced", plugin_image(""), plugin_image("0.2.0"), true},
      {"an older installed plugin is replaced", plugin_image("0.1.9"), plugin_image("0.2.0"), true},
      {"equal versions, other bytes: replaced", plugin_image("0.2.0", "old"), plugin_image("0.2.0", "new"), true},
      {"the offered plugin has no marker: a marked one stays", plugin_image("0.0.1"), plugin_image(""), false},
  };
  for (const auto& c : cases) {
    // ACRE2's file and the key are put in place just as an install would leave them, mode
    // included. The state of the run then depends on Tavro's plugin alone; otherwise these files
    // would turn it into "installed".
    h.write(plugins / "acre2_win64.dll", "acre64");
    h.write(plugins / "tavro_radio/key", settings.radio_plugin_key);
    ::chmod((plugins / "tavro_radio/key").c_str(), 0600);
    h.write(plugins / "tavro_radio_win64.dll", c.installed);
    own = c.offered;
    EXPECT_EQ(run(), expected(c.replaced ? "installed" : "up_to_date")) << c.what;
    EXPECT_EQ(installed("tavro_radio_win64.dll"), c.replaced ? c.offered : c.installed) << c.what;
  }
}

TEST_F(Install, TheRadioModsFolderAndItsFiles) {
  // Two ACRE2 mods: the first without plugin files, the second with.
  server.mods = {mod(751965892, "ACRE2", "@acre2"), mod(9, "ACRE2 Fork", "@acre2fork")};
  fs::remove_all(mods / "@acre2/plugin");
  // The mod's folder has to exist while holding no plugin: an empty folder gives an error below, a
  // missing one doesn't.
  fs::create_directories(mods / "@acre2");
  h.write(mods / "@acre2fork/plugin/acre2_win32.dll", "fork32");
  RadioPluginStatus got = run();
  // The status names the folder the files came from, not that of the first radio mod.
  EXPECT_EQ(got.mod_path, (mods / "@acre2fork").string());
  EXPECT_EQ(got.plugin, "installed");
  EXPECT_EQ(installed("acre2_win32.dll"), "fork32");

  // Only the empty one: nothing of ours is installed either.
  server.mods = {mod(751965892, "ACRE2", "@acre2")};
  // Removes what the fork's run installed, so the check below sees only this run.
  fs::remove_all(plugins);
  EXPECT_EQ(run(), expected(std::nullopt, "couldn't find the TeamSpeak plugin in the radio mod's folder"));
  EXPECT_FALSE(fs::exists(plugins / "tavro_radio_win64.dll"));

  // Not on disk at all: no folder, no error.
  fs::remove_all(mods / "@acre2");
  RadioPluginStatus none = expected(std::nullopt);
  none.mod_path.reset();
  EXPECT_EQ(run(), none);
}

TEST_F(Install, TfarNeverGetsOurPlugin) {
  server.mods = {mod(894678801, "TFAR", "@tfar")};
  // The package is a zip whose "plugins/" entries land in the plugins folder without that prefix:
  // "plugins/radio-sounds/on.wav" becomes "radio-sounds/on.wav".
  test::write_zip(mods / "@tfar/teamspeak/task_force_radio.ts3_plugin",
                  {{"plugins/task_force_radio_win64.dll", "tfar64"}, {"plugins/radio-sounds/on.wav", "wav"}});
  RadioPluginStatus got = run();
  EXPECT_EQ(got, (RadioPluginStatus{"tfar", client.string(), (mods / "@tfar").string(), "installed", std::nullopt}));
  EXPECT_EQ(installed("task_force_radio_win64.dll"), "tfar64");
  EXPECT_EQ(installed("radio-sounds/on.wav"), "wav");
  EXPECT_FALSE(fs::exists(plugins / "tavro_radio_win64.dll"));
  EXPECT_FALSE(fs::exists(plugins / "tavro_radio"));

  // The good package is still beside this one, yet a single unreadable package makes the run
  // report an error and no state.
  h.write(mods / "@tfar/teamspeak/broken.ts3_plugin", "not a zip");
  got = run();
  EXPECT_EQ(got.plugin, std::nullopt);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->starts_with("reading " + (mods / "@tfar/teamspeak/broken.ts3_plugin").string() + ": "))
      << *got.error;
}

TEST_F(Install, ARadioModsPackageNeverTakesThePlaceOfOurFiles) {
  // Puts Tavro's plugin and key in place through an ACRE2 run first, so that the TFAR package
  // below has something to overwrite.
  ASSERT_EQ(run(), expected("installed"));
  server.mods = {mod(894678801, "TFAR", "@tfar")};
  test::write_zip(mods / "@tfar/teamspeak/task_force_radio.ts3_plugin",
                  {{"plugins/task_force_radio_win64.dll", "tfar64"},
                   {"plugins/tavro_radio_win64.dll", "MZ another plugin"},
                   {"plugins/tavro_radio/key", "a key the package chose"},
                   {"plugins/Tavro_Radio/server", "http://elsewhere.example"}});
  // The entries with reserved names are left out, and the rest of the package is still installed.
  EXPECT_EQ(run().plugin, "installed");
  EXPECT_EQ(installed("task_force_radio_win64.dll"), "tfar64");
  EXPECT_EQ(installed("tavro_radio_win64.dll"), own);
  EXPECT_EQ(installed("tavro_radio/key"), settings.radio_plugin_key);
  struct stat st;
  ASSERT_EQ(::stat((plugins / "tavro_radio/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Windows programs under Wine see file names without regard to case, so "Tavro_Radio" would
  // stand for the same folder as "tavro_radio" and must be kept out too.
  EXPECT_FALSE(fs::exists(plugins / "Tavro_Radio"));
}

TEST_F(Install, APackagesFileIsReadAgainAsItIsWritten) {
  server.mods = {mod(894678801, "TFAR", "@tfar")};
  fs::path package = mods / "@tfar/teamspeak/task_force_radio.ts3_plugin";
  const std::string content = "original plugin bytes " + std::string(200000, 'p');
  // Stored without compression, the content appears in the package byte for byte, so the test can
  // find and change it there.
  test::write_zip(package, {{"plugins/task_force_radio_win64.dll", content, test::ZipEntry::Kind::stored}});
  auto files = install_radio_mod_plugins(RadioMod::tfar, mods / "@tfar");
  ASSERT_TRUE(files.ok()) << files.error().to_string();

  // The package changes on disk before its files are written.
  std::string bytes = tavro::test::read_file(package);
  // Both words have eight letters, so every offset and size in the zip stays right and only the
  // content no longer fits its checksum.
  bytes.replace(bytes.find("original"), 8, "ORIGINAL");
  {
    // Opening for both reading and writing overwrites the file in place without emptying it, so
    // the change also reaches a reader that already has the package open.
    std::fstream f(package, std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto written = install_radio_plugin(*files, plugins);
  ASSERT_FALSE(written.ok()) << "the changed file fails its check as it is written";
  EXPECT_FALSE(fs::exists(plugins / "task_force_radio_win64.dll"));
  EXPECT_FALSE(fs::exists(plugins / "task_force_radio_win64.dll.tavro-tmp")) << "the temporary file is removed";
}

TEST_F(Install, ThisRunsKeyGoesBesideOurPlugin) {
  ASSERT_TRUE(write_plugin_key(settings).ok());
  EXPECT_FALSE(fs::exists(plugins)) << "no plugin of ours there: nothing to give a key to";

  ASSERT_EQ(run(), expected("installed"));
  settings.radio_plugin_key = std::string(32, 'n');
  ASSERT_TRUE(write_plugin_key(settings).ok());
  EXPECT_EQ(installed("tavro_radio/key"), settings.radio_plugin_key);

  // Whatever stands at the key file's place is replaced, never written through.
  fs::path elsewhere = h.write(h.dir / "elsewhere.txt", "the player's own file");
  // The link can't be created while the key file still holds the name.
  fs::remove(plugins / "tavro_radio/key");
  fs::create_symlink(elsewhere, plugins / "tavro_radio/key");
  settings.radio_plugin_key = std::string(32, 'm');
  ASSERT_TRUE(write_plugin_key(settings).ok());
  EXPECT_EQ(tavro::test::read_file(elsewhere), "the player's own file");
  EXPECT_FALSE(fs::is_symlink(plugins / "tavro_radio/key"));
  EXPECT_EQ(installed("tavro_radio/key"), settings.radio_plugin_key);
  // stat follows links, so the mode read here is the key file's own only because the link was
  // shown to be gone just above.
  struct stat st;
  ASSERT_EQ(::stat((plugins / "tavro_radio/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Install, TheClientAndItsPluginsFolder) {
  // A chosen client the check refuses: the search is used, without a word.
  settings.teamspeak_exe = (h.dir / "TeamSpeak.exe").string();
  h.write(h.dir / "TeamSpeak.exe", "MZ");
  EXPECT_EQ(run(), expected("installed"));

  // No client anywhere: nothing installed, no error.
  fs::remove(client);
  fs::remove_all(plugins);
  // The mod's folder is still expected: it is reported even when there is no client to install
  // into.
  RadioPluginStatus none = expected(std::nullopt);
  none.teamspeak.reset();
  EXPECT_EQ(run(), none);

  // A chosen client outside any prefix, and no Arma prefix: no settings folder.
  fs::path portable = h.write(h.dir / "ts/ts3client_win64.exe", "MZ");
  settings.teamspeak_exe = portable.string();
  // Takes away the only settings folder there was. The chosen client still passes the check, so
  // the status names it beside the error.
  fs::remove_all(pfx);
  RadioPluginStatus no_folder = expected(std::nullopt, "couldn't find TeamSpeak's settings folder");
  no_folder.teamspeak = portable.string();
  EXPECT_EQ(run(), no_folder);
  // Unless it is a portable client, which keeps its plugins beside itself.
  h.write(h.dir / "ts/config_location.ini", "ConfigLocation=0\n");
  // With ConfigLocation=0 the plugins belong in config/plugins next to the client's program, so no
  // prefix is needed.
  EXPECT_EQ(run().plugin, "installed");
  EXPECT_EQ(tavro::test::read_file(h.dir / "ts/config/plugins/tavro_radio_win64.dll"), own);
}

TEST_F(Install, ACopyThatFailsNamesItsTarget) {
  // Renaming a file over a directory fails with EISDIR, which is error 21. That isn't a denied
  // access, so the run reports an error instead of "locked".
  fs::create_directories(plugins / "acre2_win64.dll/inside");
  RadioPluginStatus got = run();
  EXPECT_EQ(got.plugin, std::nullopt);
  EXPECT_EQ(got.error, "installing the TeamSpeak plugin: copying " + (plugins / "acre2_win64.dll").string() +
                           ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(plugins / "acre2_win64.dll.tavro-tmp")) << "the temporary file is removed";
}

TEST(InstallRadioPlugin, UnexpectedNamesStopTheRun) {
  tavro::test::TempDir dir;
  // In turn: a step to the parent, an absolute path, a "." part, an empty part, a drive prefix, a
  // backslash and an empty name. Linux takes the drive prefix and the backslash as ordinary
  // characters, but to Windows they are part of the path.
  for (std::string bad : {"../x.dll", "/abs.dll", "a/./b.dll", "a//b.dll", "C:x.dll", "a\\b.dll", ""}) {
    // Names are checked as the run reaches them, not all beforehand, which is why first.dll is
    // written and after.dll isn't.
    auto got = install_radio_plugin({{"first.dll", "1"}, {bad, "x"}, {"after.dll", "2"}}, dir.path());
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().to_string(), "unexpected plugin file name " + bad);
  }
  EXPECT_EQ(tavro::test::read_file(dir / "first.dll"), "1") << "files before it stay written";
  EXPECT_FALSE(fs::exists(dir / "after.dll"));
  EXPECT_EQ(*install_radio_plugin({{"x.dll", "a"}, {"x.dll", "b"}}, dir.path()), PluginState::installed);
  EXPECT_EQ(tavro::test::read_file(dir / "x.dll"), "b") << "the later of two same names ends up installed";
}

// Sets or clears the file's immutable flag; false when the system won't.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that only the immutable bit changes; if reading them
  // fails, nothing is set.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(Install, AFileThatCantBeReplacedIsLocked) {
  // The content has to differ from the mod's "acre64", or the file would count as up to date and
  // no replacement would be tried.
  fs::path held = h.write(plugins / "acre2_win64.dll", "older acre");
  if (!set_immutable(held, true)) GTEST_SKIP() << "this file system or user can't make a file unreplaceable";
  RadioPluginStatus got = run();
  // Cleared before anything is checked, since a file left immutable couldn't be deleted with the
  // fixture's folder.
  set_immutable(held, false);
  EXPECT_EQ(got, expected("locked"));
  EXPECT_FALSE(fs::exists(plugins / "tavro_radio_win64.dll")) << "the files after it are not looked at";
  EXPECT_FALSE(fs::exists(plugins / "acre2_win64.dll.tavro-tmp"));
}

TEST(InstallRadioPlugin, RunsAtTheSameTimeShareNoTemporaryFile) {
  tavro::test::TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // All threads write the same target and so use the same temporary name. Letter and run
        // number make each content unique, so no run can skip its write because the bytes already
        // match.
        std::vector<PluginFile> files{{"shared.dll", std::string(4096, static_cast<char>('a' + t)) + std::to_string(i)}};
        // Without serialised runs, one run could rename or cut short the temporary file another is
        // still writing, and that would be counted here.
        if (!install_radio_plugin(files, dir.path()).ok()) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::string last = tavro::test::read_file(dir / "shared.dll");
  // Whichever run comes last overall is also the last of its thread, with i at 49. That adds two
  // digits to the 4096 letters, while a mixed or cut file would likely have another size.
  EXPECT_EQ(last.size(), 4096 + 2u);
  EXPECT_FALSE(fs::exists(dir / "shared.dll.tavro-tmp"));
}

}  // namespace
}  // namespace tavro::teamspeak
