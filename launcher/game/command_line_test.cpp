/*
 * Pins down the arguments the game is started with, from single option flags to the finished list,
 * the BattlEye wrap, the log line and Wine paths. Expected lists are compared whole, so order and
 * repeats count as much as content. The helpers give a plain server and a set of switches, which
 * the tests then change field by field. Only the BattlEye test touches the disk, inside a
 * temporary directory.
 */
#include "launcher/game/command_line.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;
using core::LaunchOptions;

// Sets neither a password nor DLCs, so a test that expects "-password=" or "-mod=" has to add them
// to the returned copy.
service::Server server(std::string host = "10.0.0.1", std::uint16_t port = 2302) {
  service::Server s;
  s.id = 7;
  s.name = "Main";
  s.host = std::move(host);
  s.port = port;
  return s;
}

// Leaves skip_logos alone: it is on by default, which is why the expected lists still begin with
// "-noSplash" and "-skipIntro".
LaunchOptions all_switches() {
  LaunchOptions o;
  o.window = o.empty_world = o.show_script_errors = o.no_pause = o.check_signatures = o.enable_ht = o.huge_pages =
      o.file_patching = o.no_logs = true;
  return o;
}

TEST(CommandLine, OptionFlags) {
  LaunchOptions none;
  // Must be switched off by hand, since a default LaunchOptions already yields two flags.
  none.skip_logos = false;
  LaunchOptions valued;
  valued.skip_logos = false;
  valued.unit = "1234";
  // The leading blank is deliberate: it has to come out again in "-par= C:\\p.txt".
  valued.par_file = " C:\\p.txt";
  valued.cpu_count = 8;
  // Zero is a set value, not an absent one, so "-exThreads=0" must be written.
  valued.ex_threads = 0;
  valued.malloc = "mimalloc";
  valued.max_mem = 16384;
  valued.max_vram = 8192;
  valued.profiles_dir = "D:\\Profiles";
  LaunchOptions hand_edited;  // values read from a settings file are used as stored
  hand_edited.skip_logos = false;
  // An empty text also counts as set and gives "-unit=" with nothing after it; only an absent
  // value drops the flag.
  hand_edited.unit = "";
  hand_edited.ex_threads = 12;
  LaunchOptions everything = all_switches();
  everything.unit = "u";
  everything.max_mem = 1;

  struct Case {
    const char* name;
    LaunchOptions options;
    Args flags;
  };
  const Case cases[] = {
      {"defaults", LaunchOptions{}, {"-noSplash", "-skipIntro"}},
      {"nothing", none, {}},
      {"every switch, in their fixed order",
       all_switches(),
       {"-noSplash", "-skipIntro", "-window", "-world=empty", "-showScriptErrors", "-noPause", "-checkSignatures",
        "-enableHT", "-hugePages", "-filePatching", "-noLogs"}},
      {"valued flags",
       valued,
       {"-unit=1234", "-par= C:\\p.txt", "-cpuCount=8", "-exThreads=0", "-malloc=mimalloc", "-maxMem=16384",
        "-maxVRAM=8192", "-profiles=D:\\Profiles"}},
      {"as stored", hand_edited, {"-unit=", "-exThreads=12"}},
      {"switches before values",
       everything,
       {"-noSplash", "-skipIntro", "-window", "-world=empty", "-showScriptErrors", "-noPause", "-checkSignatures",
        "-enableHT", "-hugePages", "-filePatching", "-noLogs", "-unit=u", "-maxMem=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_option_args(c.options), c.flags) << c.name;
}

TEST(CommandLine, SplitExtra) {
  struct Case {
    std::string text;
    Args pieces;
  };
  // An empty pair of quotes yields no argument, and quotes inside a word glue it together: x"y z"w
  // becomes the single piece "xy zw". The literals with U+00A0 are cut in two after \xA0 because a
  // hex escape takes in every hex digit that follows, and the next letters, b and d, are hex
  // digits.
  const Case cases[] = {
      {"-a \"\" -b", {"-a", "-b"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"-name=A B\"", {"-name=A B"}},
      {"a\xC2\xA0"
       "b \"c\xC2\xA0"
       "d\"",
       {"a", "b",
        "c\xC2\xA0"
        "d"}},  // U+00A0 splits outside quotes only
      {"\t-a\u3000-b\r\n", {"-a", "-b"}},
      {"C:\\path\\ \"open", {"C:\\path\\", "open"}},  // no escapes; an open quote runs to the end
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_extra_args(c.text), c.pieces) << c.text;
}

TEST(CommandLine, DefaultJoin) {
  // Without a profile, password, DLC or mod folder, the matching flags are missing altogether
  // rather than written empty.
  EXPECT_EQ(build_arma_args(server(), {}, std::nullopt, true, {}),
            (Args{"-noSplash", "-skipIntro", "-connect=10.0.0.1", "-port=2302"}));
}

TEST(CommandLine, FullJoin) {
  auto s = server("play.example.org", 2402);
  s.password = " pa ss";
  // Only the first member of each DLC, its folder, reaches the "-mod=" list; an absent last member
  // makes no difference.
  s.creator_dlcs = {{"gm", "Global Mobilization", 1042220}, {"vn", "S.O.G.", std::nullopt}};
  LaunchOptions o;
  o.window = true;
  // "-MOD=x", "-port=1" and the quoted "-name=Bob" are dropped: the reserved prefixes are matched
  // ignoring case, after the quotes are gone. "-Mod" has no "=" and stays. "-window" and
  // "-exThreads=3" aren't reserved, so "-window" appears twice in the result.
  o.extra = "-noSound  -MOD=x -Mod -port=1 \"-name=Bob\" -debug -window -exThreads=3";
  // The profile is trimmed to "Alice" while the password keeps its leading blank. DLC folders come
  // before the mod folders in one list parted by semicolons.
  EXPECT_EQ(build_arma_args(s, {"D:\\Mods\\A", "Z:\\mods\\B"}, "  Alice  ", true, o),
            (Args{"-noSplash", "-skipIntro", "-window", "-connect=play.example.org", "-port=2402", "-name=Alice",
                  "-password= pa ss", "-mod=gm;vn;D:\\Mods\\A;Z:\\mods\\B", "-noSound", "-Mod", "-debug", "-window",
                  "-exThreads=3"}));
}

TEST(CommandLine, OfflineAndEdgeCases) {
  auto s = server();
  s.password = "secret";
  LaunchOptions o;
  o.skip_logos = false;
  o.extra = "-connect=1.2.3.4 -PASSWORD=x -name=y";
  // The password is set, yet without joining neither it nor the address may appear.
  EXPECT_EQ(build_arma_args(s, {}, " \t", false, o), Args{}) << "no join, blank profile, reserved extras";
  // When joining, an empty password is treated like none, so no bare "-password=" is expected.
  s.password = "";
  EXPECT_EQ(build_arma_args(s, {}, std::nullopt, true, o), (Args{"-connect=10.0.0.1", "-port=2302"}));
  // A bad folder is skipped by itself; "ok" after the two bad ones must still get through.
  s.creator_dlcs = {{"gm;-x", "bad", {}}, {"../up", "bad", {}}, {"ok", "fine", {}}};
  EXPECT_EQ(build_arma_args(s, {}, std::nullopt, false, o), (Args{"-mod=ok"}))
      << "DLC folders that could split the list or leave the game folder are left out";
}

TEST(CommandLine, BattlEye) {
  tavro::test::TempDir dir;
  fs::path exe = dir.write("Arma 3/arma3_x64.exe", "MZ");
  auto plain = battleye_launch(exe, false, {"-a"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->program, exe);
  EXPECT_EQ(plain->args, Args{"-a"});

  fs::path be = dir / "Arma 3/arma3battleye.exe";
  // Nothing has been written at the launcher's path yet, so this call has to fail and name the
  // full path it looked for.
  auto missing = battleye_launch(exe, true, {"-a"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "this server uses BattlEye, but " + be.string() + " is missing; verify Arma 3's files in Steam");
  fs::create_directories(be);
  EXPECT_FALSE(battleye_launch(exe, true, {}).ok()) << "a folder of that name is not the launcher";
  // The folder has to go first, or the file of the same name couldn't be written in its place.
  fs::remove(be);
  dir.write("Arma 3/arma3battleye.exe", "MZ");
  auto wrapped = battleye_launch(exe, true, {"-a", "-b"});
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->program, be);
  // After "-exe" comes the bare file name, not the full path, and the caller's arguments follow in
  // their own order.
  EXPECT_EQ(wrapped->args, (Args{"2", "1", "1", "-exe", "arma3_x64.exe", "-a", "-b"}));
}

TEST(CommandLine, LogLineMasksPasswords) {
  // The mask has the same eight asterisks whatever the value's length, even for an empty one, so
  // the line doesn't give the length away. "-passwordx=1" stays as it is because the "=" belongs
  // to the prefix.
  EXPECT_EQ(args_for_log({"-a", "-password=hunter2", "-password=", "-passwordx=1", "-PASSWORD=x", "b c"}),
            "-a -password=******** -password=******** -passwordx=1 -PASSWORD=x b c");
  EXPECT_EQ(args_for_log({}), "");
}

TEST(CommandLine, WinePaths) {
  // Only a text whose very first character is a slash is converted; the blank in " /lead" is
  // enough to leave it untouched.
  EXPECT_EQ(wine_path("/home/p/mods/@ace"), "Z:\\home\\p\\mods\\@ace");
  EXPECT_EQ(wine_path("C:\\Profiles"), "C:\\Profiles");
  EXPECT_EQ(wine_path("@ace"), "@ace");
  EXPECT_EQ(wine_path(" /lead"), " /lead");
}

}  // namespace
}  // namespace tavro::game
