/*
 * Runs the settings functions against real files, folders, links and pipes in temporary
 * directories. The earlier tests pair load_settings with save_settings and check the exact bytes
 * written. The later ones follow the order setup_app uses: load, store what settings_reset answers
 * in `loaded.reset`, then build an AppState from that record and change settings through it. The
 * order matters, because a broken file has to be copied aside, or marked as not to be replaced,
 * before the first change can save over it. Messages and captured log lines are mostly compared
 * whole, so a change of wording fails here too.
 */
#include "launcher/core/settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "launcher/core/test_state.h"
#include "tests/support/permissions.h"
#include "tests/support/temp_dir.h"

namespace tavro::core {
namespace {

using tavro::test::read_file;
using tavro::test::TempDir;

// Writes to one fixed name, so a second call with the same folder replaces the text of the first.
LoadedSettings load_text(const TempDir& dir, const std::string& text) {
  return load_settings(dir.write("settings.json", text));
}

// A missing file is the normal first run: it must not count as broken, and loading must not create
// it.
TEST(Settings, MissingFileGivesDefaultsAndIsNotBroken) {
  TempDir dir;
  auto loaded = load_settings(dir / "settings.json");
  EXPECT_EQ(loaded.settings, default_settings());
  EXPECT_FALSE(loaded.broken);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(Settings, BrokenFilesGiveTheDefaults) {
  // Besides malformed text, the list covers values of the wrong type and numbers outside the
  // member's range: 256 is one more than a uint8_t holds, and 70000 is above the 65535 of a
  // uint16_t. Null is refused for members that aren't optional, and a repeated key is refused in a
  // record at whatever depth, though not in the learned_streams map (see ReadingRules). An empty
  // file is broken too, unlike a missing one.
  const char* broken[] = {
      "",
      "not json",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "{},",
      "{}//",
      R"({"open_teamspeak":null})",
      R"({"linked_mod_dirs":null})",
      R"({"launch":null})",
      R"({"download_streams":256})",
      R"({"learned_streams":{"a":300}})",
      R"({"setup_version":-1})",
      R"({"setup_version":1.5})",
      R"({"open_teamspeak":0})",
      R"({"open_teamspeak":"true"})",
      R"({"mods_dir":"a","mods_dir":"b"})",
      R"({"player":{"id":1,"id":2}})",
      R"({"player":{"name":null}})",
      R"({"launch":{"window":null}})",
      R"({"launch":{"extra":null}})",
      R"({"launch":{"cpu_count":70000}})",
      R"({"launch":{"ex_threads":256}})",
      R"({"launch":{"max_mem":-1}})",
      R"({"launch":{"max_mem":1.5}})",
      R"({"launch":{"window":true,"window":false}})",
      R"([])",
  };
  for (const char* text : broken) {
    TempDir dir;
    auto loaded = load_text(dir, text);
    EXPECT_TRUE(loaded.broken) << text;
    // One bad value discards the whole file, not just its own field: a file with a good `window`
    // and a bad `max_mem` would yield neither.
    EXPECT_EQ(loaded.settings, default_settings()) << text;
    // Loading leaves the file alone; copying it aside is the separate step of
    // keep_broken_settings.
    EXPECT_EQ(read_file(dir / "settings.json"), text) << "a broken file stays untouched at load";
  }
}

TEST(Settings, ReadingRules) {
  TempDir dir;
  // One text holds the things a reader has to tolerate: unknown keys at the top and inside
  // `player` and `launch`, null for an optional member, and white space after the closing brace.
  // Members that are absent keep the initialisers of their struct.
  auto s = load_text(dir, R"({"mods_dir":"/m","arma_profile":null,"unknown":{"x":[1,2]},)"
                          R"("learned_streams":{"a":3,"a":4},"player":{"name":"P","extra":1},)"
                          R"("launch":{"skip_logos":false,"cpu_count":0,"fullscreen":true}} )"
                          "\t\r\n")
               .settings;
  EXPECT_EQ(s.mods_dir, "/m");
  EXPECT_EQ(s.arma_profile, std::nullopt);
  EXPECT_TRUE(s.open_teamspeak);
  EXPECT_TRUE(s.eden_reviews);
  EXPECT_TRUE(s.prefetch_missions);
  EXPECT_EQ(s.learned_streams.at("a"), 4) << "a repeated key inside learned_streams keeps the last value";
  ASSERT_TRUE(s.player);
  // A player without an id is still a player: the absent member falls back to 0 and doesn't make
  // the record broken.
  EXPECT_EQ(s.player->id, 0);
  EXPECT_EQ(s.player->avatar, std::nullopt);
  EXPECT_FALSE(s.launch.skip_logos);
  // Zero is a value of its own here, distinct from the empty optional that means the option isn't
  // set.
  EXPECT_EQ(s.launch.cpu_count, 0);
  EXPECT_FALSE(s.launch.window);
  // An empty object differs from null, which is refused for `launch`: it leaves the members at
  // their defaults, so skip_logos is true again after the false above.
  auto empty_launch = load_text(dir, R"({"launch":{}})").settings;
  EXPECT_TRUE(empty_launch.launch.skip_logos);
}

TEST(Settings, PrettyFileForm) {
  TempDir dir;
  Settings s;
  s.base_url = "https://c.example";
  s.mods_dir = "D:\\Mods";
  s.player = Player{7, "Ann", std::nullopt};
  s.learned_streams = {{"https://c.example", 6}};
  // Nothing has made "cfg" yet, so the save has to create the parent folder itself.
  auto path = dir / "cfg" / "settings.json";
  ASSERT_TRUE(save_settings(s, path).ok()) << "the folder is created";
  std::string text = read_file(path);
  // rfind with position 0 can match only at the start, so this is a prefix test. It pins the order
  // of the keys to that of json_fields, and shows that an empty optional is written as null and
  // not left out.
  EXPECT_EQ(text.rfind("{\n  \"base_url\": \"https://c.example\",\n  \"community\": null,\n", 0), 0u);
  // After C++ unescaping the expected text holds two backslashes, the JSON form of the single one
  // in the path.
  EXPECT_NE(text.find("\"mods_dir\": \"D:\\\\Mods\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"player\": {\n    \"id\": 7,\n    \"name\": \"Ann\",\n    \"avatar\": null\n  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"linked_mod_dirs\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("  \"learned_streams\": {\n    \"https://c.example\": 6\n  },\n"), std::string::npos);
  // Pins the end of the file: `extra` closes `launch`, and the two radio members come last. A
  // member added after them in json_fields changes this text.
  EXPECT_NE(text.find("    \"extra\": \"\"\n  },\n  \"radio_notice_seen\": false,\n  \"radio_plugin_key\": \"\"\n}"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}') << "no final line feed";
  EXPECT_EQ(load_settings(path).settings, s) << "round trip";
  EXPECT_EQ(load_settings(path).settings.launch, LaunchOptions{});
}

// The defaults contain empty optionals, which are written as null, so this also shows that the
// reader accepts what the writer produces for them.
TEST(Settings, DefaultsRoundTrip) {
  TempDir dir;
  ASSERT_TRUE(save_settings(default_settings(), dir / "settings.json").ok());
  auto loaded = load_settings(dir / "settings.json");
  EXPECT_FALSE(loaded.broken);
  EXPECT_EQ(loaded.settings, default_settings());
}

TEST(Settings, TheFileIsTheOwnersOnly) {
  namespace fs = std::filesystem;
  TempDir dir;
  auto path = dir.write("settings.json", "{}");
  // Starts from a file that group and others can read (0644), so the test fails if a save carries
  // the old file's mode over to the new one. The result has to be 0600.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  Settings s;
  s.radio_plugin_key = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(save_settings(s, path).ok());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << "the radio plugin's key is no one else's to read";
}

TEST(Settings, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  auto path = dir / "settings.json";
  // The system refuses to rename a file over a folder, which makes the last step of the save fail
  // after the temporary file has been written.
  std::filesystem::create_directories(path / "blocker");  // a folder where the file should be
  Settings s;
  s.community = "C";
  auto st = save_settings(s, path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "Couldn't save your settings in " + path.string() + ": Is a directory (os error 21)");
  // The temporary file stays behind after a failed rename. Later tests rely on this: finding no
  // such file there shows that no save was tried.
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(Settings, InvalidUnicodePathFailsTheSave) {
  TempDir dir;
  Settings s;
  // The byte 0xFF can't occur in UTF-8, so the record can't be written as JSON. The save has to
  // report that without leaving a settings file.
  s.mods_dir = "/bad\xFF";
  EXPECT_FALSE(save_settings(s, dir / "settings.json").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

// What the start says of a file it kept aside as `copy`.
SettingsReset kept_at(const std::filesystem::path& path, const std::filesystem::path& copy) {
  // The values go by member order: kept_as, file, why, saving. `fix` stays empty, since a file
  // that was kept aside needs nothing from the player.
  return SettingsReset{copy.string(), path.string(), std::nullopt, true};
}

TEST(Settings, EveryBrokenFileIsKeptBesideTheEarlierCopies) {
  test::LogCapture capture;
  TempDir dir;
  auto path = dir.write("config/settings.json", "{ broken");
  const auto first = dir / "config/settings.json.broken";
  const auto second = dir / "config/settings.json.broken.1";
  ASSERT_TRUE(load_settings(path).broken);
  EXPECT_EQ(keep_broken_settings(path), kept_at(path, first));
  EXPECT_EQ(read_file(first), "{ broken");
  // A start before anything was saved finds it kept: nothing new to say.
  EXPECT_EQ(keep_broken_settings(path), std::nullopt);
  // The broken bytes already have their copy, and `reset` is left empty in this record, so the
  // change below is free to replace the file.
  AppState state(std::make_shared<test::RecordingApp>(), path, load_settings(path), nullptr, {});
  ASSERT_TRUE(state.change_settings([](Settings& s) { s.community = "X"; }).ok());
  EXPECT_NE(read_file(path).find("\"community\": \"X\""), std::string::npos);
  EXPECT_EQ(read_file(first), "{ broken") << "the copy stays as it was kept";
  // The file breaks again before the player looked at the first copy: the
  // new one goes beside it, never over it.
  dir.write("config/settings.json", "{ broken again");
  // The first name is taken by other bytes, so the numbering starts: ".broken", then ".broken.1".
  EXPECT_EQ(keep_broken_settings(path), kept_at(path, second));
  EXPECT_EQ(read_file(first), "{ broken");
  EXPECT_EQ(read_file(second), "{ broken again");
  EXPECT_EQ(std::filesystem::status(second).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "it may hold the radio plugin's key";
  // Bytes any copy holds are not kept again.
  dir.write("config/settings.json", "{ broken");
  // The match is with the older copy, not the latest one, so comparing with the last copy alone
  // would make a needless third.
  EXPECT_EQ(keep_broken_settings(path), std::nullopt);
  auto lines = capture.lines();
  // Four calls to keep_broken_settings give four lines: one that returns nothing still logs where
  // the earlier copy is. The change made through AppState adds none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "WARN  settings.json couldn't be read; the old file is kept as " + first.string());
  EXPECT_EQ(lines[1], "WARN  settings.json couldn't be read; it was kept as " + first.string() + " before");
  EXPECT_EQ(lines[2], "WARN  settings.json couldn't be read; the old file is kept as " + second.string());
  EXPECT_EQ(lines[3], lines[1]);
}

TEST(Settings, ABackUpIsNeverWrittenThroughALink) {
  namespace fs = std::filesystem;
  test::LogCapture capture;
  TempDir dir;
  auto path = dir.write("config/settings.json", "{ broken");
  auto victim = dir.write("victim.txt", "precious");
  // The link occupies the first name for a copy. Opening that name for writing would follow it and
  // overwrite the file it leads to, so the name has to count as taken and the copy goes to
  // ".broken.1".
  fs::create_symlink(victim, dir / "config/settings.json.broken");
  EXPECT_EQ(keep_broken_settings(path), kept_at(path, dir / "config/settings.json.broken.1"));
  EXPECT_EQ(read_file(victim), "precious") << "written through the link";
  EXPECT_TRUE(fs::is_symlink(dir / "config/settings.json.broken")) << "the player's link stays";
  EXPECT_EQ(read_file(dir / "config/settings.json.broken.1"), "{ broken");
}

// Root reads a file of mode 000 all the same: the start runs on a thread
// that file permissions hold for, as they do for a player.
TEST(Settings, AFileThatCantBeReadIsNeverSavedOver) {
  namespace fs = std::filesystem;
  test::LogCapture capture;
  TempDir dir;
  const std::string mine = R"({"community":"Mine","mods_dir":"/home/p/Mods"})";
  auto path = dir.write("config/settings.json", mine);
  // The file's own mode wouldn't stop a save: renaming over it needs write permission on the
  // folder, which is still there. So its bytes survive only if AppState respects `saving` being
  // false.
  fs::permissions(path, fs::perms::none);
  const std::string why = path.string() + ": Permission denied (os error 13)";
  ASSERT_TRUE(tavro::test::with_file_permissions_enforced([&] {
    auto loaded = load_settings(path);
    EXPECT_TRUE(loaded.broken);
    EXPECT_EQ(loaded.settings, default_settings());
    // The answer has to be in the record before AppState is built from it, as that is how the
    // state learns that it may not save.
    loaded.reset = settings_reset(path, loaded);
    EXPECT_EQ(loaded.reset, (SettingsReset{std::nullopt, path.string(), why, false}));
    AppState state(std::make_shared<test::RecordingApp>(), path, loaded, nullptr, {});
    // The start's own save (this run's radio key) and the player's changes.
    ASSERT_TRUE(state.change_settings([](Settings& s) { s.radio_plugin_key = "00112233"; }).ok());
    ASSERT_TRUE(state.change_settings([](Settings& s) { s.community = "Other"; }).ok());
    EXPECT_EQ(state.current_settings().community, "Other") << "kept in memory";
  }));
  // Gives the file its read permission back, so that the check below can compare its bytes.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), mine);
  EXPECT_FALSE(fs::exists(dir / "config/settings.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "config/settings.json.broken")) << "nothing could be copied";
  auto lines = capture.lines();
  // The one notice from settings_reset is the whole log: the two changes kept in memory add no
  // line of their own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN  settings.json couldn't be read: " + why + "; nothing will be saved there in this run");
}

// A broken file that can't be copied aside (its folder refuses a new file)
// is said, and is never saved over either: its bytes are nowhere else.
TEST(Settings, ABrokenFileThatCantBeKeptAsideIsNeverSavedOver) {
  namespace fs = std::filesystem;
  test::LogCapture capture;
  TempDir dir;
  auto path = dir.write("config/settings.json", R"({"community":"Mine","mods_dir":)");
  // Read and search permission without write: the file can still be opened and its bytes read, but
  // no new entry can be made beside it. Loading therefore finds unparsable text, and it is the
  // copy that fails, which is why the reason differs from that of an unreadable file.
  fs::permissions(dir / "config", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string why = path.string() + " couldn't be set aside: Permission denied (os error 13)";
  ASSERT_TRUE(tavro::test::with_file_permissions_enforced([&] {
    auto loaded = load_settings(path);
    loaded.reset = settings_reset(path, loaded);
    EXPECT_EQ(loaded.reset, (SettingsReset{std::nullopt, path.string(), why, false}));
    AppState state(std::make_shared<test::RecordingApp>(), path, loaded, nullptr, {});
    EXPECT_TRUE(state.change_settings([](Settings& s) { s.community = "Other"; }).ok()) << "kept in memory";
  }));
  // Write permission has to come back before the folder's contents can be removed.
  fs::permissions(dir / "config", fs::perms::owner_all);
  EXPECT_EQ(read_file(path), R"({"community":"Mine","mods_dir":)");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"WARN  settings.json couldn't be read and couldn't be kept aside: " +
                                                      why + "; nothing will be saved there in this run"});
}

// A folder, or a link into a folder that isn't there, at the settings'
// name: no save could replace it, so the start says what stands there and
// how to mend it, and the settings stay in memory for the run: every change
// answers as saved, nothing is written (no temporary file either), and the
// one notice is the only line in the log. A save made there all the same
// names the file it tried.
TEST(Settings, AFolderOrALinkToNothingKeepsTheSettingsInMemory) {
  namespace fs = std::filesystem;
  // `why` and `fix` are what the start must say, while `written` and `cause` belong to the error
  // of a direct save at the end. They differ for the link, where the save names the target and not
  // the link.
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;  // makes config/settings.json
    std::string why;                           // after the path
    std::string fix;
    std::string written;  // where a save tries, below the folder
    std::string cause;
  };
  const Case cases[] = {
      {"a folder", [](const TempDir& d) { fs::create_directories(d / "config/settings.json"); }, " is a folder",
       "Move or rename that folder, then start the launcher again.", "config/settings.json",
       "Is a directory (os error 21)"},
      {"a link to a file in a folder that's gone",
       [](const TempDir& d) { fs::create_symlink(d / "gone/tavro.json", d / "config/settings.json"); },
       " is a link to {dir}/gone/tavro.json, which isn't there",
       "Make the link lead to a file in a folder that exists, or remove it, then start the launcher again.",
       "gone/tavro.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    TempDir dir;
    fs::create_directories(dir / "config");
    c.make(dir);
    auto path = dir / "config/settings.json";
    std::string why = path.string() + c.why;
    // The table is built before the temporary folder exists, so its path is filled in here; 5 is
    // the length of "{dir}".
    if (auto at = why.find("{dir}"); at != std::string::npos) why.replace(at, 5, dir.path().string());
    auto loaded = load_settings(path);
    EXPECT_EQ(loaded.settings, default_settings()) << c.name;
    loaded.reset = settings_reset(path, loaded);
    // Unlike the permission cases above, these places come with advice in `fix`, since the player
    // can clear them.
    EXPECT_EQ(loaded.reset, (SettingsReset{std::nullopt, path.string(), why, false, c.fix})) << c.name;
    AppState state(std::make_shared<test::RecordingApp>(), path, loaded, nullptr, {});
    // The start's own change (this run's radio key), a new player's
    // community and every change after it.
    ASSERT_TRUE(state.change_settings([](Settings& s) { s.radio_plugin_key = "00112233"; }).ok()) << c.name;
    ASSERT_TRUE(state.change_settings([](Settings& s) { s.base_url = "https://c.example"; }).ok()) << c.name;
    // update_settings hands back the settings after the change, so the caller sees the new version
    // even though nothing reached the disk.
    auto updated = state.update_settings([](Settings& s) { s.setup_version = 2; });
    ASSERT_TRUE(updated.ok()) << c.name;
    EXPECT_EQ(state.current_settings().base_url, "https://c.example") << c.name;
    EXPECT_EQ(updated->setup_version, 2u) << c.name;
    // Has to be checked before the direct save below, which for the folder case gets as far as a
    // temporary file, as FailedRenameKeepsTheOldFile shows.
    EXPECT_FALSE(fs::exists(dir / "config/settings.json.tmp")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "gone")) << c.name;
    if (c.name == "a folder") {
      EXPECT_TRUE(fs::is_empty(path)) << "written into the folder";
    }
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "WARN  settings.json couldn't be read: " + why + "; nothing will be saved there in this run")
        << c.name;
    // Calls the writer directly, past the state that holds saves back, to check the error it gives
    // at such a place.
    auto saved = save_settings(state.current_settings(), path);
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error().to_string(),
              "Couldn't save your settings in " + (dir / c.written).string() + ": " + c.cause)
        << c.name;
  }
}

TEST(Settings, SavingALinkedFileReplacesWhatTheLinkPointsTo) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> link;  // makes config/settings.json a link
  };
  // A relative target counts from the link's own folder, so "../dotfiles/tavro.json" in config
  // leads to dotfiles/tavro.json whatever the working directory is. The second case needs the
  // whole chain followed: stopping at current.json would replace that link and leave the old text
  // in tavro.json.
  const Case cases[] = {
      {"relative link",
       [](const TempDir& d) { fs::create_symlink("../dotfiles/tavro.json", d / "config/settings.json"); }},
      {"link to a link",
       [](const TempDir& d) {
         fs::create_symlink(d / "dotfiles/tavro.json", d / "dotfiles/current.json");
         fs::create_symlink(d / "dotfiles/current.json", d / "config/settings.json");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "config");
    auto target = dir.write("dotfiles/tavro.json", R"({"community":"Old"})");
    c.link(dir);
    auto path = dir / "config/settings.json";
    ASSERT_EQ(load_settings(path).settings.community, "Old") << c.name;
    Settings s;
    s.community = "New";
    ASSERT_TRUE(save_settings(s, path).ok()) << c.name;
    // Renaming onto the link's own name would replace the link, as a rename doesn't follow it. The
    // save has to find the target first and rename over that.
    EXPECT_TRUE(fs::is_symlink(path)) << c.name << ": the player's link was replaced by a file";
    // Reads the target by its own path, so a new file put in the link's place can't pass for a
    // saved target.
    EXPECT_EQ(load_settings(target).settings.community, "New") << c.name;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
    EXPECT_FALSE(fs::exists(dir / "config/settings.json.tmp")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "dotfiles/tavro.json.tmp")) << c.name << ": renamed into place";
  }
}

TEST(Settings, ALinkToAFileNotYetThereGetsTheFile) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "dotfiles");
  // The target is missing but its folder exists, so a save can create it. That is the difference
  // from the "gone" case above: here the load isn't broken and the first save makes the file.
  fs::create_symlink(dir / "dotfiles/tavro.json", dir / "config/settings.json");
  auto loaded = load_settings(dir / "config/settings.json");
  EXPECT_FALSE(loaded.broken);
  Settings s;
  s.community = "New";
  ASSERT_TRUE(save_settings(s, dir / "config/settings.json").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "config/settings.json"));
  EXPECT_EQ(load_settings(dir / "dotfiles/tavro.json").settings.community, "New");
}

TEST(Settings, SomethingOtherThanAFileIsUnreadableAndNeverWaitedOn) {
  namespace fs = std::filesystem;
  test::LogCapture capture;
  TempDir dir;
  fs::create_directories(dir / "config");
  auto path = dir / "config/settings.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Reading a pipe would wait for a writer for ever; the bound only keeps a
  // broken build from hanging the run.
  auto loading = std::async(std::launch::async, [&] { return load_settings(path); });
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck reader go
    FAIL() << "start-up hangs on a pipe";
  }
  auto loaded = loading.get();
  EXPECT_TRUE(loaded.broken);
  EXPECT_EQ(loaded.settings, default_settings());
  auto keeping = std::async(std::launch::async, [&] { return settings_reset(path, loaded); });
  ASSERT_EQ(keeping.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "keeping it aside hangs";
  // The other thread reads `loaded` by reference, so it is changed only after get() has returned.
  loaded.reset = keeping.get();
  // `saving` stays true here, unlike for a folder: a rename can replace a pipe, and no bytes are
  // lost by it.
  EXPECT_EQ(loaded.reset, (SettingsReset{std::nullopt, path.string(), path.string() + " isn't a regular file", true}))
      << "said, without a copy; a pipe holds nothing to lose";
  AppState state(std::make_shared<test::RecordingApp>(), path, loaded, nullptr, {});
  auto saving = std::async(std::launch::async,
                           [&] { return state.change_settings([](Settings& s) { s.community = "X"; }); });
  // Opening the pipe itself for writing would wait for a reader. Renaming a finished temporary
  // file over it doesn't, and leaves a regular file at the name.
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the first save hangs";
  EXPECT_TRUE(saving.get().ok());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(load_settings(path).settings.community, "X");
  EXPECT_FALSE(fs::exists(dir / "config/settings.json.broken")) << "a pipe has nothing to keep";
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("isn't a regular file"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tavro::core
