/*
 * Starts a shell script in the game's place, then a program that doesn't exist, and checks how
 * linked and Workshop folders are merged. The script writes down what it was given, and the test
 * reads that file. The cases rely on Linux: a #! script, the system's error text and paths that
 * differ by letter case.
 */
#include "launcher/core/programs.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/core/test_state.h"

namespace tavro::core {
namespace {

TEST(Programs, SpawnStartsWithArgvWorkingFolderAndVariable) {
  tavro::test::TempDir dir;
  auto out = dir / "out.txt";
  auto script = dir.write("game/arma3_x64.exe",
                          "#!/bin/sh\n{ pwd; printf '%s|' \"$@\"; echo; echo \"$TAVRO_EDEN\"; } > \"$OUT\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // OUT isn't in the list passed to spawn_program, so the script finds it only if the launcher's
  // own variables are handed on too.
  setenv("OUT", out.c_str(), 1);
  auto r = spawn_program(script, {"-mod=a;b", "with space", "\"q\""}, script,
                         {{"TAVRO_EDEN", "1234 tok"}});
  ASSERT_TRUE(r.ok());
  // The program runs detached, so the test polls up to 3000 times, 1 ms apart; "tok" is on the
  // last line the script writes.
  for (int i = 0; i < 3000 && tavro::test::read_file(out).find("tok") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(tavro::test::read_file(out), (dir / "game").string() + "\n-mod=a;b|with space|\"q\"|\n1234 tok\n");
}

TEST(Programs, SpawnFailureIsLoggedAndReported) {
  test::LogCapture capture;
  auto r = spawn_program("/nope/arma3_x64.exe", {}, "/nope/arma3_x64.exe", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, "error");
  EXPECT_EQ(r.error().message.rfind("couldn't start Arma 3: No such file or directory", 0), 0u) << r.error().message;
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR " + r.error().message});
}

TEST(Programs, ExtraModDirs) {
  EXPECT_TRUE(extra_mod_dirs({}, {}).empty());
  EXPECT_EQ(extra_mod_dirs({"D:\\Mods", "d:/mods/"}, {}),
            (std::vector<std::filesystem::path>{"D:\\Mods", "d:/mods/"}))
      << "linked folders are not compared with each other";
  // Final slashes don't count: "/Steam/Workshop/" is the linked folder, and "/other//" repeats
  // "/other".
  EXPECT_EQ(extra_mod_dirs({"/Steam/Workshop"}, {"/Steam/Workshop/", "/steam/workshop", "/other", "/other//"}),
            (std::vector<std::filesystem::path>{"/Steam/Workshop", "/steam/workshop", "/other"}))
      << "letter case makes another folder on Linux";
  tavro::test::TempDir dir;
  std::filesystem::create_directories(dir / "workshop");
  std::filesystem::create_directory_symlink(dir / "workshop", dir / "link");
  EXPECT_EQ(extra_mod_dirs({(dir / "link").string()}, {dir / "workshop"}),
            (std::vector<std::filesystem::path>{dir / "link"}))
      << "a linked folder that leads to a Workshop folder is that folder";
}

}  // namespace
}  // namespace tavro::core
