/*
 * Runs the start-up code against real temp folders, with the launcher's surroundings given through
 * environment variables and StartupHooks. The first two tests call config_folder and
 * startup_join_link directly; the others pass hooks to setup_app and look at the AppState it
 * returns, the recording app or the log. The environment is shared by the whole process and
 * outlives a test, so each test that calls setup_app first points TAVRO_LAUNCHER_CONFIG at its own
 * folder.
 */
#include "launcher/core/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/core/log.h"
#include "launcher/core/test_state.h"
#include "tests/support/wait.h"

namespace tavro::core {
namespace {

TEST(Setup, ConfigFolderComesFromTheEnvironmentUnchanged) {
  setenv("TAVRO_LAUNCHER_CONFIG", " /x/y ", 1);
  // The spaces stay and no application folder is appended, unlike the two fallbacks below.
  EXPECT_EQ(*config_folder(), " /x/y ");
  unsetenv("TAVRO_LAUNCHER_CONFIG");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(*config_folder(), std::filesystem::path("/cfg") / kAppIdentifier);
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/p", 1);
  EXPECT_EQ(*config_folder(), std::filesystem::path("/home/p/.config") / kAppIdentifier);
  unsetenv("HOME");
  // With none of the three variables set there is an error, not a path relative to the working
  // directory.
  EXPECT_FALSE(config_folder().ok());
}

TEST(Setup, StartupJoinLinkPrefersTheFacilitysLinks) {
  using L = std::vector<std::string>;
  EXPECT_EQ(startup_join_link({}, L{"/usr/bin/tavro-launcher"}), std::nullopt);
  // The program path and the flag are passed over, and the first join link wins: server 1, not 2.
  EXPECT_EQ(startup_join_link({}, L{"/x", "--flag", "tavro://join?server=1", "tavro://join?server=2"})->server, "1");
  // A tavro link that isn't a join link is skipped, the form without slashes counts, and 9 from
  // the first list beats 1 from argv.
  EXPECT_EQ(startup_join_link(L{"tavro://other", "tavro:join?server=9"}, L{"tavro://join?server=1"})->server, "9");
  EXPECT_EQ(startup_join_link(L{"tavro://other"}, L{"x", "tavro://join?session=s"})->session, "s");
}

TEST(Setup, StoresTheStartupLinkWithoutAnEvent) {
  tavro::test::TempDir dir;
  setenv("TAVRO_LAUNCHER_CONFIG", dir.path().c_str(), 1);
  StartupHooks hooks;
  auto app = std::make_shared<test::RecordingApp>();
  hooks.app = app;
  hooks.argv = {"/usr/bin/tavro-launcher", "tavro://join?server=12"};
  auto state = setup_app(std::move(hooks));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)->take_join_link()->server, "12");
  // The link waits in the state until it is taken; an event or a shown window here would mean the
  // start had announced it.
  EXPECT_TRUE(app->take().empty());
  EXPECT_EQ(app->shown, 0);
}

TEST(Setup, ABrokenSettingsFileIsSetAsideAndTheRunSaysSoOnce) {
  tavro::test::TempDir dir;
  setenv("TAVRO_LAUNCHER_CONFIG", dir.path().c_str(), 1);
  // Each call is a new run of the launcher over the same folder, so what carries over between runs
  // is only what is on disk.
  auto start = [] {
    StartupHooks hooks;
    hooks.app = std::make_shared<test::RecordingApp>();
    return setup_app(std::move(hooks)).value();
  };
  auto said = [](AppState& state) { return *json::dump_compact(serialize_app_snapshot(app_snapshot(state))); };
  // The text stops after the colon, so it is not valid JSON.
  dir.write("settings.json", R"({"community":"Demo","mods_dir":)");
  auto first = start();
  const std::string kept = (dir / "settings.json.broken").string();
  // Even the community, which stands complete before the break, is not salvaged.
  EXPECT_EQ(first->current_settings(), default_settings());
  EXPECT_EQ(tavro::test::read_file(kept), R"({"community":"Demo","mods_dir":)");
  const std::string file = (dir / "settings.json").string();
  EXPECT_NE(said(*first).find(R"("settings_reset":{"kept_as":")" + kept + R"(","file":")" + file +
                              R"(","why":null,"saving":true,"fix":null})"),
            std::string::npos)
      << said(*first);
  ASSERT_TRUE(first->change_settings([](Settings& s) { s.community = "Other"; }).ok());
  EXPECT_NE(said(*first).find(R"("settings_reset":{"kept_as":)"), std::string::npos) << "said for the whole run";
  EXPECT_EQ(tavro::test::read_file(kept), R"({"community":"Demo","mods_dir":)") << "the save kept the copy";

  // The next start reads the settings saved since; one that finds the same
  // broken file already kept (nothing was saved) says nothing either.
  EXPECT_NE(said(*start()).find(R"("settings_reset":null)"), std::string::npos);
  dir.write("settings.json", R"({"community":"Demo","mods_dir":)");
  EXPECT_NE(said(*start()).find(R"("settings_reset":null)"), std::string::npos);
}

TEST(Setup, CreatesTheStateFromTheConfigurationFolder) {
  tavro::test::TempDir dir;
  setenv("TAVRO_LAUNCHER_CONFIG", dir.path().c_str(), 1);
  dir.write("settings.json", R"({"community":"Demo"})");
  StartupHooks hooks;
  hooks.app = std::make_shared<test::RecordingApp>();
  // The registration runs beside the start; this one waits to be let go.
  std::atomic<int> scheme_calls{0};
  std::atomic<bool> go{false};
  // The hook uses this test's locals from another thread, so the test waits below for the log
  // line, written after the hook has returned.
  hooks.register_link_scheme = [&]() -> Status {
    ++scheme_calls;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error("no xdg-mime");
  };
  // With go still false, a start that waited for the hook would hang here.
  auto state = setup_app(std::move(hooks));
  ASSERT_TRUE(state.ok()) << "the start does not wait for the registration";
  EXPECT_EQ((*state)->current_settings().community, "Demo");
  EXPECT_EQ((*state)->settings_path(), dir / "settings.json");
  go = true;
  // The process log may have been started by an earlier test of this binary;
  // then the first log stays, as it must.
  auto log = log_dir();
  ASSERT_TRUE(log);
  ASSERT_TRUE(tavro::test::wait_until([&] {
    return tavro::test::read_file(*log / "launcher.log").find("WARN  couldn't register tavro:// links: no xdg-mime\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(scheme_calls, 1);
}

TEST(Setup, NothingStartsForMissingParts) {
  tavro::test::TempDir dir;
  setenv("TAVRO_LAUNCHER_CONFIG", dir.path().c_str(), 1);
  StartupHooks hooks;
  hooks.app = std::make_shared<test::RecordingApp>();
  std::atomic<int> steam{0};
  hooks.report_steam_account = [&](const std::shared_ptr<AppState>&) { ++steam; };
  auto state = setup_app(std::move(hooks));
  ASSERT_TRUE(state.ok());
  // Waits at least two seconds before giving up, and stops at the first report.
  for (int i = 0; i < 2000 && steam == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(steam, 1) << "the first pass runs as soon as the thread starts";
}

}  // namespace
}  // namespace tavro::core
