/*
 * Runs the local commands through their table with JSON arguments and checks the JSON answers, the
 * saved settings and the log. The Local fixture registers the commands and offers run, which calls
 * one on the fixture's state, and saved, which reads the settings file back. Tests that need other
 * dependencies, such as a sync engine or a thread that can't be made, build another AppState with
 * changed deps and use call on it directly. Work on other threads is awaited by polling or with a
 * condition variable.
 */
#include "launcher/core/local_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

#include "launcher/core/log.h"
#include "launcher/core/sync_job.h"
#include "launcher/core/test_state.h"
#include "tests/support/wait.h"

namespace tavro::core {
namespace {

using test::call;

// GoogleTest makes a new Local for each test, so each one starts with its own table and TestState.
struct Local : ::testing::Test {
  Local() { register_local_commands(table); }
  // The first half of the pair tells whether the command succeeded; the second is its JSON answer
  // or, on failure, the UiError record as JSON.
  std::pair<bool, std::string> run(const std::string& name, const std::string& args = "{}") {
    return call(table, *t.state, name, args);
  }
  // Loads the file instead of asking the state, so a check through it shows that the change
  // reached the disk.
  Settings saved() { return load_settings(t.state->settings_path()).settings; }
  CommandTable table;
  test::TestState t;
};

TEST_F(Local, SetPaths) {
  // set_paths asks only that the program is an existing file, so an empty one will do.
  auto exe = t.dir.write("Arma 3/arma3_x64.exe", "");
  auto [ok, reply] = run("set_paths", R"({"modsDir":"  /games/mods  ","armaExe":")" + exe.string() + R"( "})");
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(saved().mods_dir, "/games/mods");
  EXPECT_EQ(saved().arma_exe, exe.string());
  // rfind from position 0 is a prefix test: it gives 0 only when the reply starts with this text,
  // so later fields can change without breaking the check.
  EXPECT_EQ(reply.rfind(R"({"base_url":null,"community":null,"mods_dir":"/games/mods",)", 0), 0u) << reply;

  struct Case { std::string args; std::string answer; };
  // The rows cover a relative path, a drive-letter path (not a full path on Linux), another user's
  // home, a ";" in the path, a missing program, and a folder given as the program.
  const Case refused[] = {
      {R"({"modsDir":"mods"})", R"({"kind":"error","message":"choose a full folder path for mods, like ~/ArmaMods"})"},
      {R"({"modsDir":"D:\\Mods"})", R"({"kind":"error","message":"choose a full folder path for mods, like ~/ArmaMods"})"},
      {R"({"modsDir":"~someone/Mods"})",
       R"({"kind":"error","message":"choose a full folder path for mods, like ~/ArmaMods"})"},
      {R"({"modsDir":"/games/a;b"})",
       R"({"kind":"error","message":"choose a mods folder without \";\" in its path: the game reads \";\" as the end of a mod folder"})"},
      {R"({"armaExe":" /nope/arma3.exe "})", R"({"kind":"error","message":"/nope/arma3.exe doesn't exist"})"},
      {R"({"armaExe":")" + t.dir.path().string() + R"("})",
       R"({"kind":"error","message":")" + t.dir.path().string() + R"( doesn't exist"})"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(run("set_paths", c.args), (std::pair<bool, std::string>{false, c.answer}));
    // The rows with only armaExe would clear the mods folder if anything were saved before the
    // refusal, so the old value shows that the checks come first.
    EXPECT_EQ(saved().mods_dir, "/games/mods") << "nothing changed";
  }
  // Blank text and null both count as no path, and both clear what was stored.
  ASSERT_TRUE(run("set_paths", R"({"modsDir":"  ","armaExe":null})").first);
  EXPECT_FALSE(saved().mods_dir);
  EXPECT_FALSE(saved().arma_exe);
  ASSERT_TRUE(run("set_paths", R"({"modsDir":"/not/yet/there"})").first) << "the folder need not exist";

  // "~" is the home folder wherever a folder is typed, as the page's
  // placeholders show it.
  const std::string home = std::getenv("HOME");
  // The program has to exist under HOME itself, because set_paths checks the path after "~" is
  // expanded.
  std::filesystem::create_directories(home + "/Steam/Arma 3");
  std::ofstream(home + "/Steam/Arma 3/arma3_x64.exe") << "";
  ASSERT_TRUE(run("set_paths", R"({"modsDir":" ~/ArmaMods ","armaExe":"~/Steam/Arma 3/arma3_x64.exe"})").first);
  EXPECT_EQ(saved().mods_dir, home + "/ArmaMods");
  EXPECT_EQ(saved().arma_exe, home + "/Steam/Arma 3/arma3_x64.exe");
  ASSERT_TRUE(run("set_paths", R"({"modsDir":"~"})").first);
  EXPECT_EQ(saved().mods_dir, home);
}

TEST_F(Local, SetModPrefs) {
  auto a = t.dir.path() / "Mods A";
  std::filesystem::create_directories(a);
  std::string same_again = (t.dir.path() / "MODS a").string() + "/";
  // The blank entries are skipped and the padded first folder is accepted, so the refusal comes
  // from the last entry alone.
  auto [ok, reply] = run("set_mod_prefs", R"({"linked":["", "   ", " )" + a.string() + R"( ", ")" + same_again +
                                              R"("],"removeUnknown":true,"streams":0})");
  // Every entry must exist before it is compared; on Linux another letter
  // case names another folder.
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, R"({"kind":"error","message":")" + same_again + R"( isn't a folder"})");

  // The second entry is the first with "//" after it. Both give the same key, so one folder is
  // stored, in its first spelling. The 12 streams are brought down to 10.
  ASSERT_TRUE(run("set_mod_prefs", R"({"linked":[")" + a.string() + R"(", ")" + a.string() +
                                       R"(//"],"removeUnknown":true,"streams":12})")
                  .first);
  EXPECT_EQ(saved().linked_mod_dirs, std::vector<std::string>{a.string()});
  EXPECT_TRUE(saved().remove_unknown_files);
  EXPECT_EQ(saved().download_streams, 10);
  // Zero is a number out of range and is raised to 1; it doesn't mean "no choice". Null, in the
  // next call, is what clears the count.
  ASSERT_TRUE(run("set_mod_prefs", R"({"linked":[],"removeUnknown":false,"streams":0})").first);
  EXPECT_EQ(saved().download_streams, 1);
  ASSERT_TRUE(run("set_mod_prefs", R"({"linked":[],"removeUnknown":false,"streams":null})").first);
  EXPECT_EQ(saved().download_streams, std::nullopt);

  EXPECT_EQ(run("set_mod_prefs", R"({"linked":["relative"],"removeUnknown":false})").second,
            R"({"kind":"error","message":"relative isn't a folder"})");
  // The mods folder is stored with a trailing slash and then linked without one, so comparing the
  // bare text would miss that they are the same.
  ASSERT_TRUE(run("set_paths", R"({"modsDir":")" + a.string() + R"(/"})").first);
  EXPECT_EQ(run("set_mod_prefs", R"({"linked":[")" + a.string() + R"("],"removeUnknown":false})").second,
            R"({"kind":"error","message":"that's already your mods folder"})");
  std::filesystem::create_directory_symlink(a, t.dir / "to A");
  EXPECT_EQ(run("set_mod_prefs", R"({"linked":[")" + (t.dir / "to A").string() + R"("],"removeUnknown":false})").second,
            R"({"kind":"error","message":"that's already your mods folder"})")
      << "a link to the mods folder is the mods folder";

  // Letter case makes another folder on Linux: /x/Lk is not /x/lk.
  auto upper = t.dir / "Lk";
  auto lower = t.dir / "lk";
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(lower);
  // The mods folder is now "Lk". Linking "lk" is allowed, but "LK" was not created, and one
  // missing folder refuses the whole list.
  ASSERT_TRUE(run("set_paths", R"({"modsDir":")" + upper.string() + R"("})").first);
  auto [kept, settings] = run("set_mod_prefs", R"({"linked":[")" + lower.string() + R"(", ")" +
                                                   (t.dir / "LK").string() + R"("],"removeUnknown":false})");
  EXPECT_FALSE(kept) << settings;  // /x/LK does not exist
  // The same "lk" passes once the missing entry is gone, so its likeness to the mods folder's name
  // was not the reason for the refusal.
  ASSERT_TRUE(run("set_mod_prefs", R"({"linked":[")" + lower.string() + R"("],"removeUnknown":false})").first);
  EXPECT_EQ(saved().linked_mod_dirs, std::vector<std::string>{lower.string()});

  // "~" names the home folder; ";" would split the game's mod list.
  const std::string home = std::getenv("HOME");
  std::filesystem::create_directories(home + "/Workshop");
  ASSERT_TRUE(run("set_mod_prefs", R"({"linked":["~/Workshop"],"removeUnknown":false})").first);
  EXPECT_EQ(saved().linked_mod_dirs, std::vector<std::string>{home + "/Workshop"});
  auto semicolon = t.dir / "a;b";
  // The folder is created so that its ";" is the only thing left to refuse.
  std::filesystem::create_directories(semicolon);
  EXPECT_EQ(run("set_mod_prefs", R"({"linked":[")" + semicolon.string() + R"("],"removeUnknown":false})").second,
            R"({"kind":"error","message":")" + semicolon.string() +
                R"( has \";\" in its path, which the game reads as the end of a mod folder"})");
  // The refused call left the list from the call before it in place.
  EXPECT_EQ(saved().linked_mod_dirs, std::vector<std::string>{home + "/Workshop"});
}

TEST_F(Local, SetLaunchPrefsAndOptions) {
  ASSERT_TRUE(run("set_launch_prefs", R"({"armaProfile":"  Ann ","openTeamspeak":false})").first);
  EXPECT_EQ(saved().arma_profile, "Ann");
  EXPECT_FALSE(saved().open_teamspeak);
  ASSERT_TRUE(run("set_launch_prefs", R"({"armaProfile":"   ","openTeamspeak":true})").first);
  EXPECT_EQ(saved().arma_profile, std::nullopt);

  // These values must change on the way in: 9 threads come down to 7, a count of 0 and blank texts
  // become absent, and unit and extra lose their outer spaces.
  ASSERT_TRUE(run("set_launch_options", R"({"options":{"ex_threads":9,"cpu_count":0,"par_file":"  ",)"
                                        R"("profiles_dir":" /p ","unit":" u ","malloc":"  ","extra":" -x "}})")
                  .first);
  auto l = saved().launch;
  EXPECT_EQ(l.ex_threads, 7);
  EXPECT_EQ(l.cpu_count, std::nullopt);
  EXPECT_EQ(l.par_file, std::nullopt);
  EXPECT_EQ(l.profiles_dir, " /p ") << "a non-blank path stays untrimmed";
  EXPECT_EQ(l.unit, "u");
  EXPECT_EQ(l.malloc, std::nullopt);
  EXPECT_EQ(l.extra, "-x");
  // The arguments don't name this option, so its value is the default.
  EXPECT_TRUE(l.skip_logos);
  ASSERT_TRUE(run("set_launch_options", R"({"options":{"par_file":"~/par.txt","profiles_dir":"~"}})").first);
  EXPECT_EQ(saved().launch.par_file, std::string(std::getenv("HOME")) + "/par.txt");
  EXPECT_EQ(saved().launch.profiles_dir, std::string(std::getenv("HOME")));
}

TEST_F(Local, SetProtonDirAndTeamspeakExe) {
  auto proton = t.dir.write("GE-Proton9/proton", "#!/bin/sh\n");
  ASSERT_TRUE(run("set_proton_dir", R"({"path":")" + proton.string() + R"("})").first);
  EXPECT_EQ(saved().proton_dir, proton.parent_path().string()) << "the script's folder is stored";
  // The test's own folder holds the script one level down, in GE-Proton9, and not directly, so it
  // doesn't count as a Proton folder.
  auto [ok, reply] = run("set_proton_dir", R"({"path":")" + t.dir.path().string() + R"("})");
  EXPECT_FALSE(ok);
  // The raw string needs the delimiter x because the expected text has a `)` straight before a
  // quote, which would end a plain one.
  EXPECT_EQ(reply, R"({"kind":"error","message":")" + t.dir.path().string() +
                       R"x( isn't a Proton folder (it has no `proton` script)"})x");
  ASSERT_TRUE(run("set_proton_dir", R"({"path":null})").first);
  EXPECT_EQ(saved().proton_dir, std::nullopt);
  const std::string home = std::getenv("HOME");
  std::filesystem::create_directories(home + "/GE-Proton10");
  // copy_file fails when the target exists, so without this option a HOME that still holds the
  // script would break the test.
  std::filesystem::copy_file(proton, home + "/GE-Proton10/proton", std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(run("set_proton_dir", R"({"path":"~/GE-Proton10"})").first);
  EXPECT_EQ(saved().proton_dir, home + "/GE-Proton10");

  auto ts = t.dir.write("TeamSpeak 3 Client/ts3client_win64.exe", "");
  ASSERT_TRUE(run("set_teamspeak_exe", R"({"path":" )" + ts.string() + R"( "})").first);
  EXPECT_EQ(saved().teamspeak_exe, ts.string());
  // The file exists, so the refusal is about which client it is and not about a missing path. The
  // Windows client stored before must survive it.
  auto linux_ts = t.dir.write("ts3/ts3client_linux_amd64", "");
  auto refused = run("set_teamspeak_exe", R"({"path":")" + linux_ts.string() + R"("})");
  EXPECT_NE(refused.second.find("is the Linux TeamSpeak 3"), std::string::npos);
  EXPECT_EQ(saved().teamspeak_exe, ts.string());
}

TEST_F(Local, FinishSetupAndPrefetch) {
  auto [ok, reply] = run("finish_setup");
  ASSERT_TRUE(ok);
  // The number is written out, so raising kSetupCurrent means changing this line as well.
  EXPECT_EQ(saved().setup_version, 2u);
  // finish_setup answers with a snapshot, where the settings are nested under "settings";
  // set_paths answers with the bare settings object.
  EXPECT_EQ(reply.rfind(R"({"settings":{)", 0), 0u);

  std::atomic<int> checks{0};
  auto deps = t.deps();
  deps.check_sessions = [&](const std::shared_ptr<AppState>&) { ++checks; };
  auto state = std::make_shared<AppState>(t.app, t.dir / "p" / "settings.json", LoadedSettings{}, nullptr, deps);
  ASSERT_TRUE(call(table, *state, "set_prefetch_missions", R"({"enabled":false})").first);
  // Gives a check that must not come about 200 ms to show itself, and stops early if it does.
  for (int i = 0; i < 200 && checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(checks, 0);
  ASSERT_TRUE(call(table, *state, "set_prefetch_missions", R"({"enabled":true})").first);
  for (int i = 0; i < 2000 && checks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(checks, 1);

  // A folder with something in it now stands where the settings file belongs, so the save can't
  // put a file there and fails.
  std::filesystem::remove(state->settings_path());
  std::filesystem::create_directories(state->settings_path() / "blocker");
  EXPECT_FALSE(call(table, *state, "set_prefetch_missions", R"({"enabled":true})").first);
  // There is no event to wait for when nothing should happen, so a wrongly started check gets 50
  // ms to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(checks, 1) << "no check after a failed save";
}

TEST_F(Local, StartSyncGuardsAndStreamMode) {
  // Each call supplies what the one before lacked, so the refusals appear in the order start_sync
  // makes them: mods folder, community, sign-in.
  EXPECT_EQ(run("start_sync", R"({"serverId":3,"verify":false})").second,
            R"({"kind":"setup","message":"choose a mods folder first"})");
  ASSERT_TRUE(run("set_paths", R"({"modsDir":"/mods"})").first);
  EXPECT_EQ(run("start_sync", R"({"serverId":3,"verify":false})").second,
            R"({"kind":"setup","message":"choose your community first"})");

  Settings s;
  s.mods_dir = "/mods";
  s.base_url = "https://c.example/";
  // The two keys differ only in letter case, so a count of 4 shows that the lookup is exact. The
  // stored address ends in "/", while the key the sync uses has none.
  s.learned_streams = {{"https://c.example", 4}, {"https://C.example", 9}};
  s.linked_mod_dirs = {"/a", "/A/"};
  test::TestState t2(s);
  EXPECT_EQ(call(table, *t2.state, "start_sync", R"({"serverId":3,"verify":false})").second,
            R"({"kind":"unauthorized","message":"sign in first"})");
  t2.tokens->tokens["https://c.example/"] = "tok";

  std::mutex m;
  std::condition_variable cv;
  std::optional<SyncJob> got;
  auto deps = t2.deps();
  // "/A" is the folder already linked as "/A/", so the search list takes only "/w" from here. "/a"
  // and "/A/" both stay, as letter case matters.
  deps.steam_workshop_dirs = [] { return std::vector<std::filesystem::path>{"/A", "/w"}; };
  // Keeps the job instead of running it. It returns without clearing the slot, so the state still
  // counts as syncing for the checks further down.
  deps.sync_thread_main = [&](SyncJob job) {
    std::lock_guard g(m);
    got = std::move(job);
    cv.notify_all();
  };
  auto state = std::make_shared<AppState>(t2.app, t2.dir / "c" / "settings.json", LoadedSettings{s}, nullptr, deps);
  test::LogCapture capture;
  ASSERT_EQ(call(table, *state, "start_sync", R"({"serverId":3,"verify":true})"),
            (std::pair<bool, std::string>{true, "null"}));
  {
    // The engine is called once in this test, so after this wait nothing writes to got and it can
    // be read without the lock.
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return got.has_value(); }));
  }
  EXPECT_EQ(got->server_id, 3);
  EXPECT_TRUE(got->verify);
  EXPECT_EQ(got->streams.kind, StreamMode::Kind::learned) << "learned under the exact address";
  EXPECT_EQ(got->streams.count, 4);
  EXPECT_EQ(got->streams_key, "https://c.example");
  EXPECT_EQ(got->context.search_dirs, (std::vector<std::filesystem::path>{"/a", "/A/", "/w"}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO  syncing server #3 (checking every file)"});
  EXPECT_TRUE(state->syncing());
  // The refusal comes before a second thread is made, so got still holds the job for server 3.
  EXPECT_EQ(call(table, *state, "start_sync", R"({"serverId":4,"verify":false})").second,
            R"({"kind":"error","message":"a sync is already running"})");
  // Pause and cancel reach a running sync through the SyncControl that its job shares with the
  // state, so the flags can be read from the captured job.
  call(table, *state, "pause_sync", R"({"paused":true})");
  EXPECT_TRUE(got->control->paused);
  call(table, *state, "cancel_sync");
  EXPECT_TRUE(got->control->cancel);
}

// Folders an older launcher or a hand-edited settings file stored are
// checked when a sync starts, as the ones typed are.
TEST_F(Local, StartSyncChecksTheStoredFolders) {
  struct Case {
    std::string mods;
    std::vector<std::string> linked;
    std::string answer;
  };
  // The stored paths are judged by how they are written: "/games/linked" is passed over though the
  // test doesn't create it, and the entry with the ";" after it is the one refused.
  const Case cases[] = {
      {"/games/a;b", {},
       R"({"kind":"setup","message":"choose a mods folder without \";\" in its path: the game reads \";\" as the end of a mod folder"})"},
      {"mods", {}, R"({"kind":"setup","message":"choose a full folder path for mods, like ~/ArmaMods"})"},
      {"/games/mods", {"/games/linked", "/games/x;y"},
       R"({"kind":"setup","message":"/games/x;y has \";\" in its path, which the game reads as the end of a mod folder"})"},
      {"/games/mods", {"linked"}, R"({"kind":"setup","message":"linked isn't a folder"})"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.mods_dir = c.mods;
    s.linked_mod_dirs = c.linked;
    s.base_url = "https://c.example";
    test::TestState stored(s);
    // With a community and a sign-in in place, the stored folders are the only reason left to
    // refuse.
    stored.tokens->tokens["https://c.example"] = "tok";
    EXPECT_EQ(call(table, *stored.state, "start_sync", R"({"serverId":3,"verify":false})"),
              (std::pair<bool, std::string>{false, c.answer}));
    EXPECT_FALSE(stored.state->syncing());
  }
}

TEST_F(Local, ASyncThatCannotRunEndsWithAnErrorAndLetsTheNextOneStart) {
  Settings s;
  s.mods_dir = "/mods";
  s.base_url = "https://c.example";
  s.download_streams = 3;
  struct Row {
    const char* what;
    std::function<void(SyncJob)> main;
    const char* error;
  };
  // These are the two cases in which start_sync_thread has to end the sync itself: there is no
  // engine to call, or the engine leaves by an exception.
  for (const Row& row : {
           Row{"no sync engine", nullptr, R"({"kind":"error","message":"this part of the launcher isn't built yet"})"},
           Row{"the engine throws", [](SyncJob) { throw std::runtime_error("out of memory"); },
               R"({"kind":"error","message":"the sync stopped unexpectedly"})"},
       }) {
    SCOPED_TRACE(row.what);
    test::TestState t2(s);
    t2.tokens->tokens["https://c.example"] = "tok";
    auto deps = t2.deps();
    deps.sync_thread_main = row.main;
    auto state = std::make_shared<AppState>(t2.app, t2.dir / "c" / "settings.json", LoadedSettings{s}, nullptr, deps);
    // The command succeeds even so, because the thread could be made; the failure follows as an
    // event.
    ASSERT_TRUE(call(table, *state, "start_sync", R"({"serverId":3,"verify":false})").first);
    auto events = t2.app->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"sync-error", row.error}));
    // The thread sends the event first and clears the slot after it, so the slot may still be
    // taken for a moment when the event arrives.
    for (int i = 0; i < 2000 && state->syncing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(state->syncing());
    EXPECT_TRUE(call(table, *state, "start_sync", R"({"serverId":3,"verify":false})").first) << "the next sync starts";
    t2.app->wait_for(1);
  }
}

// A sync whose thread the system can't make answers why at once, and
// leaves the way free for the next one.
TEST_F(Local, ASyncWhoseThreadCannotBeMadeSaysSoAndLetsTheNextOneStart) {
  Settings s;
  s.mods_dir = "/mods";
  s.base_url = "https://c.example";
  test::TestState t2(s);
  t2.tokens->tokens["https://c.example"] = "tok";
  std::atomic<int> started{0};
  // A plain bool will do, since the hook reads it before the sync's thread exists. started is
  // changed on that thread and so is atomic.
  bool can_make = false;
  auto deps = t2.deps();
  deps.sync_thread_main = [&](SyncJob) { ++started; };
  deps.making_sync_thread = [&] {
    // On Linux EAGAIN is 11, which gives the "Resource temporarily unavailable (os error 11)" in
    // the expected answer.
    if (!can_make) throw std::system_error(EAGAIN, std::generic_category());
  };
  auto state = std::make_shared<AppState>(t2.app, t2.dir / "c" / "settings.json", LoadedSettings{s}, nullptr, deps);
  EXPECT_EQ(call(table, *state, "start_sync", R"({"serverId":3,"verify":false})"),
            (std::pair<bool, std::string>{
                false, R"x({"kind":"error","message":"couldn't start the sync: Resource temporarily unavailable (os error 11)"})x"}));
  EXPECT_FALSE(state->syncing());
  can_make = true;
  EXPECT_TRUE(call(table, *state, "start_sync", R"({"serverId":3,"verify":false})").first) << "the next sync starts";
  // The answer doesn't wait for the engine to run, so its one call has to be polled for.
  EXPECT_TRUE(tavro::test::wait_until([&] { return started == 1; }));
}

TEST_F(Local, OpenUrlOpensOnlyWebLinks) {
  // The upper-case scheme is accepted and the link still reaches the opener in the player's
  // spelling.
  for (const char* link : {"https://c.example/x?y", "HTTP://c.example", "steam://rungameid/107410"}) {
    EXPECT_EQ(run("open_url", json::Out{{"url", link}}.dump()), (std::pair<bool, std::string>{true, "null"})) << link;
  }
  EXPECT_EQ(t.opened, (std::vector<std::string>{"https://c.example/x?y", "HTTP://c.example", "steam://rungameid/107410"}))
      << "the text is opened as given";
  for (const char* link : {"ftp://c.example", "mailto:a@b.c", "c.example", "", "javascript:alert(1)", "file:///etc"}) {
    EXPECT_EQ(run("open_url", json::Out{{"url", link}}.dump()).second, R"({"kind":"error","message":"not a web link"})")
        << link;
  }
  // Still the three links from the first loop, so no refused one got as far as the opener.
  EXPECT_EQ(t.opened.size(), 3u);
}

// The desktop's opener can take seconds (GIO, else xdg-open waited for), so
// the window's thread only hands the call over.
TEST_F(Local, OpeningALinkOrAFolderRunsAsAJob) {
  // Keeps the jobs instead of running them, so the test can look at what has happened between the
  // handover and the run.
  struct Queue : Executor {
    std::vector<std::function<void()>> jobs;
    void run_blocking(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  } queue;
  const std::pair<std::string, std::string> calls[] = {
      {"open_url", R"({"url":"https://c.example"})"},
      {"open_folder", R"({"path":")" + t.dir.path().string() + R"("})"},
  };
  for (const auto& [name, args] : calls) {
    std::vector<std::pair<bool, std::string>> answers;
    ASSERT_TRUE(invoke_handler(table, *t.state, queue, Call{name, args},
                               [&](bool ok, std::string json) { answers.emplace_back(ok, std::move(json)); }));
    EXPECT_TRUE(t.opened.empty()) << name << " opened on the calling thread";
    EXPECT_TRUE(answers.empty()) << name;
    ASSERT_EQ(queue.jobs.size(), 1u) << name;
    // Running the job by hand takes the place of a worker thread: the opener is called and the one
    // answer arrives during this call.
    queue.jobs.front()();
    queue.jobs.clear();
    EXPECT_EQ(t.opened.size(), 1u) << name;
    EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{true, "null"}})) << name;
    t.opened.clear();
  }
}

TEST_F(Local, OpenFolderAndLogFolder) {
  // The path exists but is a file, and it gets the same refusal as a missing folder.
  EXPECT_EQ(run("open_folder", R"({"path":")" + t.dir.write("f.txt", "").string() + R"("})").second,
            R"({"kind":"error","message":"that folder doesn't exist yet"})");
  ASSERT_TRUE(run("open_folder", R"({"path":")" + t.dir.path().string() + R"("})").first);
  EXPECT_EQ(t.opened, std::vector<std::string>{t.dir.path().string()});
  (void)test::test_log_file();
  EXPECT_EQ(run("log_folder").second, "\"" + test::test_log_file().parent_path().string() + "\"");
}

TEST_F(Local, LogUiErrorKeepsFourThousandCharacters) {
  std::vector<std::string> reported;
  set_error_report_sink([&](const std::string& m) { reported.push_back(m); });
  test::LogCapture capture;
  // 2500 two-byte letters and 2500 plain ones make 5000 characters in 7500 bytes. The 4000 kept
  // are all the "é" and 1500 "x"; a limit in bytes would have stopped after 2000 "é".
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "\xC3\xA9";  // 2 bytes each
  long_text += std::string(2500, 'x');
  ASSERT_TRUE(run("log_ui_error", json::Out{{"message", long_text}}.dump()).first);
  std::string expected = "ERROR in the launcher window: ";
  for (int i = 0; i < 2500; ++i) expected += "\xC3\xA9";
  expected += std::string(1500, 'x');
  EXPECT_EQ(capture.lines(), std::vector<std::string>{expected});
  ASSERT_EQ(reported.size(), 1u);
  // The sink refers to the local vector, so it has to be removed before the vector goes out of
  // scope.
  set_error_report_sink(nullptr);
}

TEST_F(Local, TakeJoinLinkOnce) {
  EXPECT_EQ(run("take_join_link").second, "null");
  t.state->set_join_link(game::JoinLink{std::nullopt, "12", "c.example"});
  EXPECT_EQ(run("take_join_link").second, R"({"session":null,"server":"12","community":"c.example"})");
  // The call before this one took the link out of the state, so the page can't act on it twice.
  EXPECT_EQ(run("take_join_link").second, "null");
}

TEST_F(Local, RadioTranscriptsUsesTheCurrentNotice) {
  teamspeak::RelayStatus st;
  st.available = true;
  st.sent = 3;
  // The relay's status says the notice is unseen while the settings below say it was seen; the
  // answer must follow the settings.
  st.notice_seen = false;
  t.state->set_radio_status(st);
  ASSERT_TRUE(t.state->change_settings([](Settings& s) { s.radio_notice_seen = true; }).ok());
  EXPECT_EQ(run("radio_transcripts").second,
            R"({"available":true,"tavro_enabled":null,"consent":null,"verified":false,"in_game":false,)"
            R"("plugin_connected":false,"armed":false,"sent":3,"error":null,"refused":null,"notice_seen":true})");
}

TEST_F(Local, EdenSwitchesNeedTheBridgeOnlyToTurnOn) {
  EXPECT_EQ(run("set_eden_bridge", R"({"enabled":true})").second,
            R"({"kind":"error","message":"this launcher build doesn't include the Eden bridge"})");
  EXPECT_FALSE(saved().eden_bridge);
  // Without a bridge a switch can still be turned off, and the save goes through.
  ASSERT_TRUE(run("set_eden_reviews", R"({"enabled":false})").first);
  EXPECT_FALSE(saved().eden_reviews);
}

TEST_F(Local, CancelsWithoutRunningJobsDoNothing) {
  EXPECT_EQ(run("cancel_speed_test").second, "null");
  EXPECT_EQ(run("cancel_sync").second, "null");
  EXPECT_EQ(run("pause_sync", R"({"paused":true})").second, "null");
  EXPECT_EQ(run("cancel_sign_in").second, "null");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared with the state, so the cancel can be seen here without a real speed test
  // running.
  ASSERT_TRUE(t.state->try_start_speed_test(flag));
  run("cancel_speed_test");
  EXPECT_TRUE(*flag);
  EXPECT_TRUE(t.state->speed_test_running()) << "the slot itself stays until the test ends";
}

}  // namespace
}  // namespace tavro::core
