/*
 * Checks the choice of Proton, the reported status and the start command against Steam folders
 * made in a temporary tree. Most tests begin with ArmaSteam, which has the game and its prefix but
 * no Proton, and add the builds they need. The process list and system root come from the same
 * tree, so what runs on the test machine doesn't change those results.
 */
#include "launcher/game/proton.h"

#include <gtest/gtest.h>

#include "launcher/game/test_steam.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

using test::SteamHome;

// A Steam with Arma 3 in a second library and its prefix made.
struct ArmaSteam {
  // Stands first because members are initialised in order and the ones below are built from it.
  SteamHome h;
  fs::path steam = h.native_steam();
  fs::path games = h.library("games");
  fs::path exe;
  fs::path compat;
  Host host{h.dir / "proc", h.dir / "root"};

  ArmaSteam() {
    // Steam's list of libraries, through which the second library and the game in it are found.
    h.write(steam / "steamapps/libraryfolders.vdf", test::library_folders_vdf({{games.string(), {107410}}}));
    exe = h.install_arma(games);
    compat = h.make_prefix(games);
    fs::create_directories(host.proc);
    fs::create_directories(host.root);
  }
  // Gathers the setup anew on each call, so a test can change files between two calls and see the
  // difference.
  ProtonStatus status(const core::Settings& settings = {}) const {
    return proton_status(find_proton_setup(settings, host));
  }
};

TEST(Proton, PrefixMakerIsUsedUnlessChosen) {
  ArmaSteam a;
  // Has the later build time, 1800000000 against 1690000000, so it would win if the prefix's
  // record were ignored.
  fs::path newest = a.h.install_proton(a.steam / "steamapps/common/Proton - Experimental", "1800000000 proton-10.0-0");
  fs::path maker = a.h.install_proton(a.games / "steamapps/common/Proton 8.0", "1690000000 proton-8.0-5");
  // The first line is the prefix version; the second lies three folders deep in the older build
  // and leads back to it.
  a.h.write(a.compat / "config_info", "8.0-105\n" + (maker / "files/share/fonts/").string() + "\n");

  auto s = a.status();
  ASSERT_TRUE(s.proton) << s.error.value_or("");
  EXPECT_EQ(s.proton->steam, a.steam.string());
  EXPECT_EQ(s.proton->library, a.games.string());
  EXPECT_EQ(s.proton->compat_data, a.compat.string());
  EXPECT_EQ(s.proton->proton_dir, maker.string());
  EXPECT_EQ(s.proton->version, "8.0-5");
  EXPECT_TRUE(s.prefix_ready);
  EXPECT_EQ(s.error, std::nullopt);

  core::Settings chosen;
  // The player's choice goes before the prefix's record, which is still in place.
  chosen.proton_dir = newest.string();
  EXPECT_EQ(a.status(chosen).proton->proton_dir, newest.string());
  EXPECT_EQ(a.status(chosen).proton->version, "10.0-0");
}

TEST(Proton, NewestInstalledWhenThePrefixNamesNone) {
  ArmaSteam a;
  a.h.install_proton(a.games / "steamapps/common/Proton 7.0", "1650000000 proton-7.0-6");
  // Wins by its time of 1720000000, although the tools folder is searched after the libraries.
  fs::path ge = a.h.install_proton(a.steam / "compatibilitytools.d/GE-Proton9-20", "1720000000 GE-Proton9-20");
  a.h.install_proton(a.steam / "steamapps/common/Proton 8.0", "1690000000 proton-8.0-5");
  fs::create_directories(a.steam / "steamapps/common/Proton BattlEye Runtime");  // no script: not a Proton
  auto s = a.status();
  ASSERT_TRUE(s.proton);
  EXPECT_EQ(s.proton->proton_dir, ge.string());
  // The name doesn't begin with "proton-", so nothing is cut from it.
  EXPECT_EQ(s.proton->version, "GE-Proton9-20");
  EXPECT_TRUE(s.battleye_runtime);
}

TEST(Proton, WhatIsMissingIsSaid) {
  {
    // No Steam folder at all, the first of the causes in the order they are reported.
    SteamHome h;
    auto s = proton_status(find_proton_setup({}, {h.dir / "proc", h.dir / "root"}));
    EXPECT_EQ(s.proton, std::nullopt);
    EXPECT_EQ(s.error,
              "Steam isn't installed: there is no Steam folder in ~/.steam, ~/.local/share/Steam or "
              "Steam's Flatpak");
  }
  {
    SteamHome h;
    // Steam is there, but the game is in no library.
    h.native_steam();
    auto s = proton_status(find_proton_setup({}, {h.dir / "proc", h.dir / "root"}));
    EXPECT_EQ(s.error, "Arma 3 isn't installed in any Steam library");
    EXPECT_FALSE(s.prefix_ready);
  }
  // The game and its prefix are there, and only a Proton is missing.
  ArmaSteam a;
  auto s = a.status();
  EXPECT_EQ(s.proton, std::nullopt);
  EXPECT_EQ(s.error, "no Proton is installed; install Proton in Steam, or choose its folder");
  EXPECT_TRUE(s.prefix_ready) << "the prefix is reported on its own";

  core::Settings gone;
  // A chosen folder that is gone gives its own error, not the one for having no Proton.
  gone.proton_dir = (a.h.dir / "deleted").string();
  EXPECT_EQ(a.status(gone).error, gone.proton_dir.value() + " isn't a Proton folder (it has no `proton` script)");
}

TEST(Proton, SteamRunningAndNixOs) {
  ArmaSteam a;
  a.h.write(a.host.proc / "17/comm", "bash\n");
  // An entry without a comm file must be skipped without ending the scan.
  a.h.write(a.host.proc / "self/stat", "");
  EXPECT_FALSE(a.status().steam_running);
  EXPECT_FALSE(a.status().needs_steam_run);
  a.h.write(a.host.proc / "4242/comm", "steam\n");
  a.h.write(a.host.root / "etc/NIXOS", "");
  EXPECT_TRUE(a.status().steam_running);
  EXPECT_TRUE(a.status().needs_steam_run);
}

TEST(Proton, JsonForm) {
  ProtonStatus s;
  // An unknown version is written as null, not left out.
  s.proton = ProtonInstall{"/s", "/l", "/c", "/p", std::nullopt};
  s.prefix_ready = true;
  EXPECT_EQ(
      json::to_compact(s).value(),
      R"({"proton":{"steam":"/s","library":"/l","compat_data":"/c","proton_dir":"/p","version":null},)"
      R"("prefix_ready":true,"steam_running":false,"battleye_runtime":false,"needs_steam_run":false,"error":null})");
}

TEST(Proton, StartCommand) {
  ArmaSteam a;
  fs::path proton = a.h.install_proton(a.games / "steamapps/common/Proton 8.0");
  fs::path runtime = a.games / "steamapps/common/Proton BattlEye Runtime";
  fs::create_directories(runtime);
  core::Settings settings;
  settings.arma_exe = a.exe.string();

  // Asks for BattlEye with its runtime installed, so the environment has a fifth variable.
  auto start = proton_start(find_proton_setup(settings, a.host), a.exe, {"-a"}, true);
  ASSERT_TRUE(start.ok()) << start.error().to_string();
  EXPECT_EQ(start->program, proton / "proton");
  EXPECT_EQ(start->args, (std::vector<std::string>{"run", a.exe.string(), "-a"}));
  EXPECT_EQ(start->env,
            (std::vector<std::pair<std::string, std::string>>{{"STEAM_COMPAT_DATA_PATH", a.compat.string()},
                                                              {"STEAM_COMPAT_CLIENT_INSTALL_PATH", a.steam.string()},
                                                              {"SteamAppId", "107410"},
                                                              {"SteamGameId", "107410"},
                                                              {"PROTON_BATTLEYE_RUNTIME", runtime.string()}}));
  EXPECT_EQ(proton_start(find_proton_setup(settings, a.host), a.exe, {}, false)->env.size(), 4u)
      << "the BattlEye runtime only for BattlEye";

  // NixOS: through steam-run from PATH.
  a.h.write(a.host.root / "etc/NIXOS", "");
  // PATH is narrowed to a folder that doesn't exist yet, so a steam-run on the test machine can't
  // be found and the first start is refused.
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (a.h.dir / "bin").c_str(), 1);
  auto refused = proton_start(find_proton_setup(settings, a.host), a.exe, {}, false);
  EXPECT_FALSE(refused.ok());
  fs::path steam_run = a.h.write(a.h.dir / "bin/steam-run", "");
  auto wrapped = proton_start(find_proton_setup(settings, a.host), a.exe, {"-a"}, false);
  // Restored before the assertion, which leaves the test at once on failure and would keep the
  // changed PATH for later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->program, steam_run);
  // The wrapper is the program now, so the Proton script becomes the first argument.
  EXPECT_EQ(wrapped->args, (std::vector<std::string>{(proton / "proton").string(), "run", a.exe.string(), "-a"}));

  SteamHome none;
  // The default Host reads the real machine, but the missing Steam decides the error whatever it
  // finds there.
  auto nothing = proton_start(find_proton_setup({}, {}), "/x.exe", {}, false);
  ASSERT_FALSE(nothing.ok());
  EXPECT_NE(nothing.error().message().find("Steam isn't installed"), std::string::npos);
}

}  // namespace
}  // namespace tavro::game
