// Editor jobs against a scripted editor and real scenario folders: the
// switch of the AI mission tools, the pull with its archive, the lookup of
// the scenario's folder.
#include "launcher/eden/editor_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/text/encoding.h"
#include "launcher/eden/bridge.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/eden/testing/zip_files.h"
#include "tests/support/temp_dir.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::failed;
using test::j;
using test::ok;

// The temporary folder `t` must stay declared above `mp` and `sp`, since members are initialised
// in declaration order and both paths are built from it. Tests talk to the fakes through `run` and
// then read back what the editor was asked with `commands`.
struct Jobs : ::testing::Test {
  tavro::test::TempDir t;
  test::FakeHost host;
  test::FakeEditor editor;
  EdenTimings timings;
  fs::path mp = t.path() / "profile/mpmissions";
  fs::path sp = t.path() / "profile/missions";

  Jobs() {
    host.dirs = {mp, sp};
    host.config = t.path() / "config";
    timings.pull_pause = 0ms;
  }
  Json run(std::string_view cmd, const Json& args = Json()) {
    return handle_eden_command(host, editor, cmd, args, timings);
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& c : editor.calls()) out.push_back(c.cmd);
    return out;
  }
  // An editor with a saved scenario Op.Altis, answering "info" with `path`.
  void scenario_open(std::string path) {
    // The path is captured by value because the script runs long after this call has returned. A
    // command other than "save" or "info" fails by name, so an unexpected question shows up in the
    // pull's answer.
    editor.script = [path](const std::string& cmd, const Json&) {
      if (cmd == "save") return ok(j(R"({"saved":true,"mission":"Op"})"));
      // Dumping the path as JSON adds its quotes and escapes its backslashes, so a Windows path
      // still leaves the whole text parseable.
      if (cmd == "info") return ok(j(R"({"world":"Altis","mission":"Op","path":)" + Json(path).dump() + "}"));
      return failed("unexpected " + cmd);
    };
  }
  // The files of a pull's archive by entry name.
  std::map<std::string, std::string> pulled(const Json& answer) {
    // A function that returns a value can't use the ASSERT macros, so failures are recorded with
    // EXPECT and the code steers round them itself: it returns early on a failed answer and reads
    // an empty string as the archive when decoding fails.
    std::map<std::string, std::string> out;
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    if (!answer.value("ok", false)) return out;
    auto zip = text::base64_decode(answer["data"]["zip"].get<std::string>());
    EXPECT_TRUE(zip);
    auto read = test::read_zip(zip.value_or(""));
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().to_string());
    if (read.ok())
      for (const auto& e : read->entries) out[e.name] = e.data;
    return out;
  }
};

TEST_F(Jobs, TheToolsSwitchDecidesWhatReachesTheEditor) {
  // The script echoes the command and its arguments, so a forwarded case proves that both arrived
  // unchanged, down to null staying null and {} staying {}.
  editor.script = [](const std::string& cmd, const Json& args) { return ok(Json::array({cmd, args})); };
  // The folder ".." is refused by a later check with a text of its own. That error, in place of
  // the tools-off text, shows that the switch let the job through, and no draft has to be
  // installed for it.
  const Json review_install = j(R"({"folder":"..","zip":"","review":{"mission_id":1}})");
  struct Case {
    bool tools;
    std::string cmd;
    Json args;
    Json answer;
  };
  // Command names are matched by exact case: "Pull" goes to the editor as an unknown command when
  // the tools are on, while "pull" is handled by the launcher. With the tools off, "review_data"
  // still passes, and "install" passes only if "review" is an object; null, a text and an array
  // are all refused.
  const std::vector<Case> cases = {
      {true, "list", j(R"({"limit":5})"), ok(j(R"(["list",{"limit":5}])"))},
      {true, "get", Json(), ok(j(R"(["get",null])"))},
      {true, "", Json(), ok(j(R"(["",null])"))},
      {true, "Pull", Json(), ok(j(R"(["Pull",null])"))},
      {true, "review_data", j("{}"), ok(j(R"(["review_data",{}])"))},
      {false, "review_data", j(R"({"linked":false})"), ok(j(R"(["review_data",{"linked":false}])"))},
      {false, "pull", Json(), failed(kToolsOffText)},
      {false, "Pull", Json(), failed(kToolsOffText)},
      {false, "list", Json(), failed(kToolsOffText)},
      {false, "install", j(R"({"folder":"A","zip":""})"), failed(kToolsOffText)},
      {false, "install", j(R"({"folder":"A","zip":"","review":null})"), failed(kToolsOffText)},
      {false, "install", j(R"({"folder":"A","zip":"","review":"x"})"), failed(kToolsOffText)},
      {false, "install", j(R"({"folder":"A","zip":"","review":[]})"), failed(kToolsOffText)},
      // Let through with a review object: the draft's own checks answer.
      {false, "install", review_install, failed(".. isn't a scenario folder name")},
      {true, "install", j(R"({"zip":""})"), failed("no folder")},
  };
  for (const auto& c : cases) {
    host.tools = c.tools;
    // One editor serves all the cases, so its calls pile up and only the growth counts. The first
    // case goes from 0 to 1; a refused case must leave the number as it was.
    auto before = editor.calls().size();
    EXPECT_EQ(run(c.cmd, c.args), c.answer) << c.tools << " " << c.cmd;
    auto calls = editor.calls();
    bool forwarded = c.answer.value("ok", false);
    ASSERT_EQ(calls.size(), before + (forwarded ? 1 : 0)) << c.cmd;
    if (forwarded) {
      EXPECT_EQ(calls.back().timeout, 45s);
    }
  }
}

TEST_F(Jobs, APullSavesFindsAndArchivesTheScenario) {
  test::write_file(mp / "Op.Altis/mission.sqm", "version=54;");
  test::write_file(mp / "Op.Altis/scripts/init.sqf", "hint \"hi\";");
  test::write_file(mp / "Op.Altis/caf\xC3\xA9.sqf", "// non-ASCII name");
  // The archive holds files only, so this empty folder has no entry in the expected map.
  fs::create_directories(mp / "Op.Altis/empty");
  // With an empty path the folder must be found by name: mission "Op" and world "Altis" give
  // "Op.Altis", which lies under `mp`.
  scenario_open("");
  Json answer = run("pull");
  EXPECT_EQ(commands(), (std::vector<std::string>{"save", "info"}));
  EXPECT_EQ(editor.calls()[0].args, Json::object());
  EXPECT_EQ(editor.calls()[0].timeout, 20s);
  EXPECT_EQ(editor.calls()[1].timeout, 20s);
  EXPECT_EQ(answer["data"]["folder"], Json("Op.Altis"));
  EXPECT_EQ(pulled(answer), (std::map<std::string, std::string>{{"Op.Altis/mission.sqm", "version=54;"},
                                                                {"Op.Altis/scripts/init.sqf", "hint \"hi\";"},
                                                                {"Op.Altis/caf\xC3\xA9.sqf", "// non-ASCII name"}}));
}

TEST_F(Jobs, TheArchiveHasFixedTimesModesAndNoExtras) {
  test::write_file(mp / "Op.Altis/mission.sqm", std::string(5000, 'x'));
  test::write_file(mp / "Op.Altis/\xC3\xBC.sqf", "u");
  auto zip = zip_scenario(mp / "Op.Altis", "Op.Altis");
  ASSERT_TRUE(zip.ok());
  auto read = test::read_zip(*zip);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->comment, "");
  for (const auto& e : read->entries) {
    EXPECT_EQ(e.method, 8) << e.name;
    // A DOS date packs the year since 1980, the month and the day as year << 9 | month << 5 | day.
    // 0x0021 is 0, 1 and 1, which is 1 January 1980, the earliest date the format can hold.
    EXPECT_EQ(e.dos_date, 0x0021) << e.name;
    EXPECT_EQ(e.dos_time, 0) << e.name;
    // The upper 16 bits are the Unix mode: 0x81A4 is octal 100644, a regular file that its owner
    // may write and everyone may read.
    EXPECT_EQ(e.external, 0x81A40000u) << e.name;
    EXPECT_EQ(e.made_by >> 8, 3) << "Unix";
    EXPECT_EQ(e.central_extra, "") << e.name;
    EXPECT_EQ(e.local_extra, "") << e.name;
    // Bit 0x800 marks a name as UTF-8. It must be set just for the second file, whose name
    // contains the byte 0xC3, and stay clear for mission.sqm.
    const bool ascii = e.name.find_first_of("\x80\xC3") == std::string::npos;
    EXPECT_EQ((e.flags & 0x800) != 0, !ascii) << e.name;
  }
  // Equal bytes need more than fixed times: the entries must also come in the same order on both
  // runs.
  EXPECT_EQ(*zip, *zip_scenario(mp / "Op.Altis", "Op.Altis")) << "the same folder gives the same bytes";
}

TEST_F(Jobs, APullStopsAtTheFirstFailure) {
  struct Case {
    Json save;
    Json info;
    std::string error;
    std::vector<std::string> asked;
  };
  const std::string never =
      "the scenario has never been saved: Eden has opened its Save dialog, so ask the member to save it, then try "
      "again";
  // Only a "saved" that is the boolean false means never saved; null data, {} and the text "yes"
  // all go on to "info". An "ok" that isn't the boolean true is a failure, and an "error" that
  // isn't text gives way to the general message. In the last case the mission is absent and the
  // world is a number, so both count as empty and the folder name shrinks to ".".
  const std::vector<Case> cases = {
      {ok(j(R"({"saved":false})")), Json(), never, {"save"}},
      {failed("Eden is busy"), Json(), "Eden is busy", {"save"}},
      {j(R"({"ok":"true"})"), Json(), "the editor couldn't save", {"save"}},
      {j(R"({"ok":false,"error":5})"), Json(), "the editor couldn't save", {"save"}},
      {ok(Json()), failed("no scenario"), "no scenario", {"save", "info"}},
      {ok(j(R"({"saved":"yes"})")), j("[]"), "the editor couldn't say which scenario is open", {"save", "info"}},
      {ok(j("{}")), ok(j(R"({"world":"Altis","mission":"Op","path":"/nowhere"})")),
       "couldn't find the scenario folder Op.Altis in your missions folders", {"save", "info"}},
      {ok(j("{}")), ok(j(R"({"world":5})")), "couldn't find the scenario folder . in your missions folders",
       {"save", "info"}},
  };
  for (const auto& c : cases) {
    // A new editor for each case keeps the list of asked commands free of the earlier cases.
    test::FakeEditor fresh;
    fresh.script = [&](const std::string& cmd, const Json&) { return cmd == "save" ? c.save : c.info; };
    Json answer = handle_eden_command(host, fresh, "pull", Json(), timings);
    EXPECT_EQ(answer, failed(c.error)) << c.save.dump();
    std::vector<std::string> asked;
    for (const auto& call : fresh.calls()) asked.push_back(call.cmd);
    EXPECT_EQ(asked, c.asked);
  }
}

// No script is set, so the editor has no game to answer for. The failed "save" ends the pull with
// its own error, and "info" isn't asked.
TEST_F(Jobs, APullWithoutAGameFailsAtOnce) {
  EXPECT_EQ(run("pull"), failed(kNotConnectedText));
  EXPECT_EQ(commands(), std::vector<std::string>{"save"});
}

TEST_F(Jobs, TheEditorsOwnFolderCountsWhateverItsName) {
  test::write_file(t.path() / "elsewhere/Draft 3/mission.sqm", "mine");
  test::write_file(mp / "Op.Altis/mission.sqm", "by name");
  // The reported folder lies outside the missions folders and ends in a backslash, which has to be
  // trimmed before the lookup. It beats the folder found by name, yet the archive's entries still
  // start with "Op.Altis", not "Draft 3".
  scenario_open((t.path() / "elsewhere/Draft 3").string() + "\\");
  auto files = pulled(run("pull"));
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"Op.Altis/mission.sqm", "mine"}}));
}

TEST(ScenarioFolder, TheNewestMissionSqmWinsAndTheLaterOnATie) {
  tavro::test::TempDir t;
  fs::path a = t.path() / "A", b = t.path() / "B", c = t.path() / "C";
  for (const auto& d : {a, b, c}) test::write_file(d / "Op.Altis/mission.sqm", d.filename().string());
  // Times are set by hand because files written one after another may get equal or unpredictable
  // ones. With 100, 200 and 200 the last folder wins the tie; raising the first to 300 makes it
  // win although it is listed first.
  auto stamp = [](const fs::path& p, int seconds) {
    fs::last_write_time(p / "Op.Altis/mission.sqm", fs::file_time_type(std::chrono::seconds(seconds)));
  };
  stamp(a, 100);
  stamp(b, 200);
  stamp(c, 200);
  EXPECT_EQ(find_scenario_folder({a, b, c}, "", "Op.Altis"), c / "Op.Altis") << "equal times: the later one";
  stamp(a, 300);
  EXPECT_EQ(find_scenario_folder({a, b, c}, "", "Op.Altis"), a / "Op.Altis");
  fs::create_directories(t.path() / "D/Op.Altis/mission.sqm");  // a folder of that name does not count
  EXPECT_EQ(find_scenario_folder({t.path() / "D"}, "", "Op.Altis"), std::nullopt);
  EXPECT_EQ(find_scenario_folder({}, "", "Op.Altis"), std::nullopt);
  EXPECT_EQ(find_scenario_folder({a}, "A/Op.Altis", "Other.Altis"), std::nullopt) << "a relative path never counts";
  // An absolute path that holds a mission.sqm is enough by itself: there are no folders to search,
  // the name "x" matches nothing, and the trailing slashes are dropped.
  EXPECT_EQ(find_scenario_folder({}, (a / "Op.Altis").string() + "//", "x"), a / "Op.Altis");
  EXPECT_EQ(mission_sqm_mtime(t.path() / "none").second, std::nullopt);
}

TEST(ScenarioFolder, GamePathsMapThroughTheWinePrefix) {
  tavro::test::TempDir t;
  fs::path pfx = t.path() / "compatdata/107410/pfx";
  fs::path docs = pfx / "drive_c/users/steamuser/Documents/Arma 3";
  fs::create_directories(docs / "mpmissions");
  fs::create_directories(pfx / "dosdevices");
  // The link target is relative to dosdevices, as Wine lays it out, so "c:" leads to drive_c in
  // the same prefix. The prefix itself has to be worked out from the missions folders passed in.
  fs::create_directory_symlink("../drive_c", pfx / "dosdevices/c:");
  std::vector<fs::path> dirs{docs / "mpmissions", docs / "missions"};
  EXPECT_EQ(local_game_path("C:\\users\\steamuser\\Documents\\Arma 3\\mpmissions\\Op.Altis\\", dirs),
            pfx / "dosdevices/c:/users/steamuser/Documents/Arma 3/mpmissions/Op.Altis/");
  EXPECT_TRUE(fs::is_directory(local_game_path("c:/users/steamuser/Documents/Arma 3/mpmissions", dirs)));
  // Without a prefix, Z: still maps to the root of the file system, as is Wine's custom, but D:
  // can't be resolved and gives an empty path, as relative and empty input do.
  EXPECT_EQ(local_game_path("Z:\\home\\rook\\Op.Altis", {}), fs::path("/home/rook/Op.Altis"));
  EXPECT_EQ(local_game_path("D:\\Op.Altis", {}), fs::path());
  EXPECT_EQ(local_game_path("/home/rook/Op.Altis", {}), fs::path("/home/rook/Op.Altis"));
  EXPECT_EQ(local_game_path("Op.Altis", dirs), fs::path());
  EXPECT_EQ(local_game_path("", dirs), fs::path());
}

TEST(ZipScenario, TheLimitCountsEveryFileAndLinkedFile) {
  tavro::test::TempDir t;
  fs::path s = t.path() / "Op.Altis";
  test::write_file(s / "a.sqf", "123456");
  test::write_file(s / "sub/b.sqf", "1234");
  // The files hold 6 and 4 bytes, so a limit of 10 passes and 9 fails. The message counts whole
  // megabytes, which is why a limit of 9 bytes reads as 0 MB.
  EXPECT_TRUE(zip_scenario(s, "Op.Altis", 10).ok()) << "exactly the limit passes";
  auto over = zip_scenario(s, "Op.Altis", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "the scenario folder is larger than 0 MB");

  // The link adds its target's 6 bytes again, 16 in all. It is archived under its own name as a
  // full copy of the target.
  fs::create_symlink(s / "a.sqf", s / "sub/again.sqf");
  EXPECT_FALSE(zip_scenario(s, "Op.Altis", 15).ok()) << "a link counts with its target's size";
  auto with_link = zip_scenario(s, "Op.Altis", 16);
  ASSERT_TRUE(with_link.ok());
  auto read = test::read_zip(*with_link);
  ASSERT_TRUE(read.ok());
  std::map<std::string, std::string> files;
  for (const auto& e : read->entries) files[e.name] = e.data;
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"Op.Altis/a.sqf", "123456"}, {"Op.Altis/sub/b.sqf", "1234"}, {"Op.Altis/sub/again.sqf", "123456"}}));
}

TEST(ZipScenario, LinksOutOfTheFolderAndSpecialFilesAreLeftOut) {
  tavro::test::TempDir t;
  fs::path s = t.path() / "Op.Altis";
  test::write_file(s / "mission.sqm", "m");
  test::write_file(t.path() / "secret.txt", "outside");
  fs::create_symlink(t.path() / "secret.txt", s / "secret.txt");
  // Following this link would walk the folder within itself without end, and "up" below would
  // bring in the parent folder along with secret.txt.
  fs::create_symlink(s, s / "loop");
  fs::create_directory_symlink(t.path(), s / "up");
  fs::create_symlink(s / "gone", s / "dangling");
  // Opening a pipe for reading blocks until something writes to it, so it has to be skipped by its
  // file type, before any attempt to read it.
  ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0);
  auto zip = zip_scenario(s, "Op.Altis");
  ASSERT_TRUE(zip.ok()) << zip.error().to_string();
  auto read = test::read_zip(*zip);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].name, "Op.Altis/mission.sqm");
}

TEST(ZipScenario, AnEmptyFolderGivesAnEmptyArchiveAndTheRealLimitIs32MB) {
  tavro::test::TempDir t;
  fs::create_directories(t.path() / "Empty.Altis/nothing");
  auto empty = zip_scenario(t.path() / "Empty.Altis", "Empty.Altis");
  ASSERT_TRUE(empty.ok());
  auto read = test::read_zip(*empty);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->entries.empty());

  test::write_file(t.path() / "Big.Altis/mission.sqm", "");
  // One byte over the limit is the smallest size that must fail. The file is created first because
  // resizing needs an existing one.
  fs::resize_file(t.path() / "Big.Altis/mission.sqm", kScenarioLimit + 1);  // sparse: nothing is read
  auto big = zip_scenario(t.path() / "Big.Altis", "Big.Altis");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "the scenario folder is larger than 32 MB");
  auto missing = zip_scenario(t.path() / "None.Altis", "None.Altis");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavro::eden
