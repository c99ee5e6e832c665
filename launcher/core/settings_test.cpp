#include "launcher/core/settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "launcher/core/test_state.h"
#include "tests/support/temp_dir.h"

namespace tavro::core {
namespace {

using tavro::test::read_file;
using tavro::test::TempDir;

LoadedSettings load_text(const TempDir& dir, const std::string& text) {
  return load_settings(dir.write("settings.json", text));
}

TEST(Settings, MissingFileGivesDefaultsAndIsNotBroken) {
  TempDir dir;
  auto loaded = load_settings(dir / "settings.json");
  EXPECT_EQ(loaded.settings, default_settings());
  EXPECT_FALSE(loaded.broken);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(Settings, BrokenFilesGiveTheDefaults) {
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
    EXPECT_EQ(loaded.settings, default_settings()) << text;
    EXPECT_EQ(read_file(dir / "settings.json"), text) << "a broken file stays untouched at load";
  }
}

TEST(Settings, ReadingRules) {
  TempDir dir;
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
  EXPECT_EQ(s.player->id, 0);
  EXPECT_EQ(s.player->avatar, std::nullopt);
  EXPECT_FALSE(s.launch.skip_logos);
  EXPECT_EQ(s.launch.cpu_count, 0);
  EXPECT_FALSE(s.launch.window);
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
  auto path = dir / "cfg" / "settings.json";
  ASSERT_TRUE(save_settings(s, path).ok()) << "the folder is created";
  std::string text = read_file(path);
  EXPECT_EQ(text.rfind("{\n  \"base_url\": \"https://c.example\",\n  \"community\": null,\n", 0), 0u);
  EXPECT_NE(text.find("\"mods_dir\": \"D:\\\\Mods\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"player\": {\n    \"id\": 7,\n    \"name\": \"Ann\",\n    \"avatar\": null\n  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"linked_mod_dirs\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("  \"learned_streams\": {\n    \"https://c.example\": 6\n  },\n"), std::string::npos);
  EXPECT_NE(text.find("    \"extra\": \"\"\n  },\n  \"radio_notice_seen\": false,\n  \"radio_plugin_key\": \"\"\n}"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}') << "no final line feed";
  EXPECT_EQ(load_settings(path).settings, s) << "round trip";
  EXPECT_EQ(load_settings(path).settings.launch, LaunchOptions{});
}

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
  std::filesystem::create_directories(path / "blocker");  // a folder where the file should be
  Settings s;
  s.community = "C";
  auto st = save_settings(s, path);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("os error"), std::string::npos) << st.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(Settings, InvalidUnicodePathFailsTheSave) {
  TempDir dir;
  Settings s;
  s.mods_dir = "/bad\xFF";
  EXPECT_FALSE(save_settings(s, dir / "settings.json").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(Settings, ABrokenFileIsKeptAsideOnceAndEachNewOneAgain) {
  test::LogCapture capture;
  TempDir dir;
  auto path = dir.write("config/settings.json", "{ broken");
  const auto kept = dir / "config/settings.json.broken";
  ASSERT_TRUE(load_settings(path).broken);
  EXPECT_EQ(keep_broken_settings(path), SettingsReset{kept.string()});
  EXPECT_EQ(read_file(kept), "{ broken");
  // A start before anything was saved finds it kept: nothing new to say.
  EXPECT_EQ(keep_broken_settings(path), std::nullopt);
  AppState state(std::make_shared<test::RecordingApp>(), path, load_settings(path), nullptr, {});
  ASSERT_TRUE(state.change_settings([](Settings& s) { s.community = "X"; }).ok());
  EXPECT_NE(read_file(path).find("\"community\": \"X\""), std::string::npos);
  EXPECT_EQ(read_file(kept), "{ broken") << "the copy stays as it was kept";
  // Another broken file is kept in its place.
  dir.write("config/settings.json", "{ broken again");
  EXPECT_EQ(keep_broken_settings(path), SettingsReset{kept.string()});
  EXPECT_EQ(read_file(kept), "{ broken again");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "WARN  settings.json couldn't be read; the old file is kept as " + kept.string());
  EXPECT_EQ(lines[1], "WARN  settings.json couldn't be read; it was kept as " + kept.string() + " before");
  EXPECT_EQ(lines[2], lines[0]);
}

TEST(Settings, ABackUpIsNeverWrittenThroughALink) {
  namespace fs = std::filesystem;
  test::LogCapture capture;
  TempDir dir;
  auto path = dir.write("config/settings.json", "{ broken");
  auto victim = dir.write("victim.txt", "precious");
  fs::create_symlink(victim, dir / "config/settings.json.broken");
  EXPECT_EQ(keep_broken_settings(path), SettingsReset{(dir / "config/settings.json.broken").string()});
  EXPECT_EQ(read_file(victim), "precious") << "written through the link";
  EXPECT_FALSE(fs::is_symlink(dir / "config/settings.json.broken"));
  EXPECT_EQ(read_file(dir / "config/settings.json.broken"), "{ broken");
}

TEST(Settings, SavingALinkedFileReplacesWhatTheLinkPointsTo) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> link;  // makes config/settings.json a link
  };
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
    EXPECT_TRUE(fs::is_symlink(path)) << c.name << ": the player's link was replaced by a file";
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
  auto keeping = std::async(std::launch::async, [&] { return keep_broken_settings(path); });
  ASSERT_EQ(keeping.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "keeping it aside hangs";
  EXPECT_EQ(keeping.get(), SettingsReset{}) << "said, without a copy";
  AppState state(std::make_shared<test::RecordingApp>(), path, loaded, nullptr, {});
  auto saving = std::async(std::launch::async,
                           [&] { return state.change_settings([](Settings& s) { s.community = "X"; }); });
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the first save hangs";
  EXPECT_TRUE(saving.get().ok());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(load_settings(path).settings.community, "X");
  EXPECT_FALSE(fs::exists(dir / "config/settings.json.broken")) << "a pipe has nothing to keep";
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("it isn't a regular file"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tavro::core
