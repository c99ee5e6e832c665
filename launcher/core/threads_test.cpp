// Every place where the launcher makes a thread, with the system refusing
// threads (as at its limit on threads or processes): each answers the page or
// logs why in words, and the launcher goes on (an exception that escaped any
// of them would end this program). This program replaces pthread_create
// (tests/support/no_threads.h).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/core/blocking_pool.h"
#include "launcher/core/local_commands.h"
#include "launcher/core/log.h"
#include "launcher/core/setup.h"
#include "launcher/core/sync_job.h"
#include "launcher/core/test_state.h"
#include "launcher/core/threads.h"
#include "launcher/eden/review_relay.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/game/mission_prefetch.h"
#include "launcher/platform/process.h"
#include "launcher/service/command_fixture.h"
#include "launcher/shell/open_link.h"
#include "launcher/sync/server_status.h"
#include "launcher/sync/speed_test.h"
#include "launcher/sync/sync_fixture.h"
#include "tests/support/no_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tavro::core {
namespace {

namespace fs = std::filesystem;
using tavro::test::NoThreads;
using tavro::test::wait_until;

// Linux's text for EAGAIN, error 11, which pthread_create returns when a thread can't be had.
const std::string kNoThread = "Resource temporarily unavailable (os error 11)";

// Puts the success flag into the compared text, so the right words with the wrong flag still fail.
std::string answer(const std::pair<bool, std::string>& a) { return (a.first ? "ok " : "err ") + a.second; }

// Every line gets a newline, the last one too, so the expected texts below end in one; no lines
// give an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One place that makes a thread.
struct Place {
  const char* name;
  // Runs the place while the system refuses threads; gives what the launcher
  // said: the page's answer, or the lines it logged.
  std::function<std::string()> refused;
  // The whole text refused must give, compared exactly, so an additional log line fails the place
  // as well.
  std::string said;
  // Runs once threads can be made again: the place works as before.
  std::function<void()> again;
};

// First builds every fixture and its Place while threads can be made, then runs the places one
// after another in the loop at the end. The closures refer to locals of this test, so each fixture
// has to stay alive until that loop is done.
TEST(NoThread, EveryPlaceThatMakesAThreadSaysWhyAndTheLauncherGoesOn) {
  std::vector<Place> places;
  // A pointer, because each place gets its own capture in the loop; it is null until then, so
  // logged may only be called from a running place.
  test::LogCapture* capture = nullptr;  // the log of the place running now
  auto logged = [&] { return joined(capture->lines()); };

  // set_prefetch_missions: the one-shot sessions check.
  CommandTable local;
  register_local_commands(local);
  test::TestState prefetch;
  std::atomic<int> checks{0};
  auto prefetch_deps = prefetch.deps();
  prefetch_deps.check_sessions = [&](const std::shared_ptr<AppState>&) { ++checks; };
  Settings prefetch_off;
  // Starts switched off, so that the command has a change to make and to take back.
  prefetch_off.prefetch_missions = false;
  // A second state over the same fixture, needed because the changed dependencies are handed over
  // at construction. Its settings file is not the one of the fixture's own state, which lies in
  // the config subfolder.
  auto prefetch_state = std::make_shared<AppState>(prefetch.app, prefetch.dir / "settings.json",
                                                   LoadedSettings{prefetch_off}, nullptr, prefetch_deps);
  places.push_back(
      {"set_prefetch_missions",
       [&] { return answer(test::call(local, *prefetch_state, "set_prefetch_missions", R"({"enabled":true})")); },
       R"(err {"kind":"error","message":"couldn't start the sessions check: )" + kNoThread + R"("})",
       [&] {
         EXPECT_FALSE(prefetch_state->current_settings().prefetch_missions) << "the switch goes back: nothing changed";
         // The temp folder starts without this file, so its absence proves that no save came
         // before the failure.
         EXPECT_FALSE(fs::exists(prefetch_state->settings_path())) << "nothing saved";
         ASSERT_TRUE(test::call(local, *prefetch_state, "set_prefetch_missions", R"({"enabled":true})").first);
         // A count of exactly one also shows that the refused attempt didn't leave a check behind
         // to run later.
         EXPECT_TRUE(wait_until([&] { return checks == 1; }));
         EXPECT_TRUE(prefetch_state->current_settings().prefetch_missions);
       }});

  // start_sync: the sync's thread.
  Settings sync_settings;
  // The folder, the address and the token stored under that same address let the command get as
  // far as asking for its thread.
  sync_settings.mods_dir = "/mods";
  sync_settings.base_url = "https://c.example";
  test::TestState sync(sync_settings);
  sync.tokens->tokens["https://c.example"] = "tok";
  std::atomic<int> syncs{0};
  auto sync_deps = sync.deps();
  // Stands in for the whole sync and only counts, so nothing is downloaded.
  sync_deps.sync_thread_main = [&](SyncJob) { ++syncs; };
  auto sync_state = std::make_shared<AppState>(sync.app, sync.dir / "settings.json", LoadedSettings{sync_settings},
                                               nullptr, sync_deps);
  places.push_back({"start_sync",
                    [&] { return answer(test::call(local, *sync_state, "start_sync", R"({"serverId":3,"verify":false})")); },
                    R"(err {"kind":"error","message":"couldn't start the sync: )" + kNoThread + R"("})",
                    [&] {
                      // A slot still held after the failure would show a sync that nothing is
                      // running and nothing would end.
                      EXPECT_FALSE(sync_state->syncing()) << "the slot is free";
                      ASSERT_TRUE(test::call(local, *sync_state, "start_sync", R"({"serverId":3,"verify":false})").first);
                      EXPECT_TRUE(wait_until([&] { return syncs == 1; }));
                    }});

  // A command answered from a job of the blocking pool.
  CommandTable jobs;
  std::atomic<int> ran{0};
  jobs.set_body("servers", [&](AppState&, const Args&) -> UiResult<json::Out> {
    ++ran;
    return json::Out(nullptr);
  });
  // A real pool, as the InlineExecutor behind test::call runs jobs on the calling thread and would
  // never ask for one.
  BlockingPool pool;
  test::TestState job;
  std::vector<std::string> job_answers;
  std::mutex job_lock;
  // When the thread is refused, the answer comes before invoke_handler returns, so the last entry
  // is this call's. With threads available it may come later from the pool's thread; hence the
  // lock, and hence again waits for the ran counter instead of using the returned text.
  auto call_job = [&] {
    EXPECT_TRUE(invoke_handler(jobs, *job.state, pool, Call{"servers", "{}"}, [&](bool ok, std::string j) {
      std::lock_guard g(job_lock);
      job_answers.push_back((ok ? "ok " : "err ") + j);
    }));
    std::lock_guard g(job_lock);
    return job_answers.empty() ? std::string() : job_answers.back();
  };
  // This reason has no error number after it, so it is spelled out here and not taken from
  // kNoThread.
  places.push_back({"a command's job", call_job,
                    R"(err {"kind":"error","message":"couldn't start the command `servers`: Resource temporarily unavailable"})",
                    [&] {
                      call_job();
                      EXPECT_TRUE(wait_until([&] { return ran == 1; }));
                    }});

  // sessions: the prefetch pass of the missions the cache lacks.
  service::test::Community community;
  std::atomic<int> prefetches{0};
  community.rebuild(community.initial(), [&](AppDeps& d) {
    d.missions_cache_dir = [&](const Settings&) { return std::optional<fs::path>(community.t.dir / "cache"); };
    // Reports the mission as not cached and already downloading, which makes the command start a
    // prefetch pass and gives it a state to correct when that pass can't start.
    d.mark_cached_missions = [](AppState&, const std::optional<fs::path>&, std::vector<service::Session>& list) {
      list[0].missions[0].cached = false;
      list[0].missions[0].prefetch = game::kPrefetchDownloading;
    };
    d.emit_missions_cached = [&](const std::shared_ptr<AppState>&, std::vector<service::Session>) { ++prefetches; };
  });
  community.fake.set_body("/sessions",
                          R"({"timezone":"UTC","sessions":[{"id":1,"starts_at":"18:00","missions":[{"filename":"a.pbo"}]}]})");
  // Both fields are dumped as JSON, which is why the expected text has quotes around them.
  auto missions = [&] {
    auto [ok, reply] = community.call("sessions");
    const auto& m = reply["sessions"][0]["missions"][0];
    return (ok ? "ok " : "err ") + m["prefetch"].dump() + " " + m["prefetch_error"].dump() + "\n" + logged();
  };
  // The list is still answered with ok. Only the mission's state turns to failed, with the reason
  // beside it for the page, and the same reason goes to the log.
  places.push_back({"sessions", missions,
                    "ok \"failed\" \"the launcher couldn't start a thread for it: " + kNoThread +
                        "\"\nERROR couldn't start fetching missions ahead: " + kNoThread + "\n",
                    [&] {
                      EXPECT_TRUE(community.call("sessions").first);
                      EXPECT_TRUE(wait_until([&] { return prefetches == 1; }));
                    }});

  // sign_out: the service is told on a thread of its own, so that a community
  // holding the request doesn't hold the player; with none to be had it is
  // told on the command's thread.
  service::test::Community signed_in;
  // The 1 is the number of logout requests counted right after the command returned: it was sent
  // on the command's own thread before the answer. The fallback is no failure, so the log holds
  // just the sign-out line.
  places.push_back({"sign_out",
                    [&] {
                      auto [ok, snapshot] = signed_in.call("sign_out");
                      return (ok ? "ok " : "err ") + snapshot["signed_in"].dump() + " " +
                             std::to_string(signed_in.requests("/logout")) + "\n" + logged();
                    },
                    "ok false 1\nINFO  the player signed out of " + signed_in.address + "\n", {}});

  // The getting-started report: the checks of a server's mods side by side.
  service::test::Community report;
  std::atomic<int> mods_checked{0};
  Settings report_settings = report.initial();
  report_settings.mods_dir = "/mods";
  report_settings.arma_exe = report.t.dir.write("arma3_x64.exe", "").string();
  report.rebuild(report_settings, [&](AppDeps& d) {
    // Counts the checks and finds every mod complete, so the report depends only on whether the
    // checks ran.
    d.mod_status = [&](const service::ApiClient&, const SyncContext&, const service::ServerMod&) {
      ++mods_checked;
      return Result<std::string>(std::string("ok"));
    };
    d.resolve_mod_dir = [](const std::optional<fs::path>&, const std::vector<fs::path>&, std::int64_t,
                           const std::string&) { return std::optional<fs::path>("/workshop/w"); };
  });
  // Two of the three mods are downloadable, which gives the two counted checks below; the third is
  // a Workshop mod, found through resolve_mod_dir.
  report.fake.set_body("/servers", R"({"community":"C","servers":[{"id":2,"name":"Modded","host":"h","port":1,"state":"s","mods":[
      {"id":10,"name":"A","folder":"@a","downloadable":true},{"id":11,"name":"B","folder":"@b","downloadable":true},
      {"id":12,"name":"W","folder":"@w","downloadable":false}]}]})");
  report.fake.set_body("/me/getting-started", R"({"checklist":{"items":[]}})");
  // The posted body is compared rather than the reply, which is added only when the command fails.
  places.push_back({"getting_started",
                    [&] {
                      auto [ok, reply] = report.call("getting_started", R"({"report":true})");
                      auto posted = report.fake.last("/me/getting-started");
                      // Tells a report that was never sent from one sent with wrong values.
                      return (ok ? "ok " : "err " + reply.dump() + " ") + (posted ? posted->body : "nothing posted");
                    },
                    R"(ok {"checks":{"arma":true,"mods":true,"radio_plugin":false,"teamspeak":false}})",
                    [&] { EXPECT_EQ(mods_checked, 2) << "every mod checked, on the command's own thread"; }});

  // server_status: the checks of a server's mods side by side.
  sync::test::AppFixture mods;
  // Nothing has been downloaded into this folder, so both mods must come out as missing.
  ASSERT_TRUE(mods.t.state->change_settings([&](Settings& s) { s.mods_dir = (mods.dir / "mods").string(); }).ok());
  mods.add_server(3, {mods.serve(1, "@a", {{"a.pbo", "a"}}), mods.serve(2, "@b", {{"b.pbo", "b"}})});
  // One word for each mod: a check skipped for want of a thread would change the text.
  places.push_back({"server_status",
                    [&] {
                      auto st = sync::server_status(*mods.t.state, 3);
                      if (!st) return "failed: " + st.error().message;
                      std::string said = "ok:";
                      for (const auto& m : st->mods) said += " " + m.status;
                      return said;
                    },
                    "ok: missing missing", {}});

  // speed_test: its measuring streams.
  places.push_back({"the speed test's streams",
                    [&] {
                      std::atomic<bool> cancel{false};
                      auto rate = sync::measure_download_rate(*mods.service, {sync::SpeedTestFile{1, "a.pbo", 1}}, 4,
                                                              std::chrono::milliseconds(50), cancel, mods.timing);
                      return rate ? std::string("measured") : "failed: " + rate.error().to_string();
                    },
                    "failed: couldn't start the speed test's downloads: " + kNoThread, {}});

  // A web link the player clicked in the page.
  places.push_back({"a clicked link",
                    [&] {
                      // Nothing is returned to the page here, so the log is where the failure can
                      // be seen.
                      shell::open_clicked_link("https://c.example/rules");
                      return logged();
                    },
                    "WARN  couldn't open https://c.example/rules: couldn't start its opener: " + kNoThread + "\n",
                    {}});

  // A program started for the player (the game, xdg-open): nobody waits for
  // it, a thread of the launcher's reaps it.
  tavro::test::TempDir spawned;
  places.push_back({"a started program",
                    [&] {
                      // The shell writes its own process id, which lets the test follow this very
                      // process afterwards.
                      auto st = platform::spawn_detached("/bin/sh", {"-c", "echo $$ > " + (spawned / "pid").string()});
                      // The program has to start even when no thread can be had to reap it, and
                      // without a line in the log.
                      return (st ? std::string("started\n") : "not started: " + st.error().to_string() + "\n") + logged();
                    },
                    "started\n",
                    [&] {
                      // Waits for the newline, since the shell creates the file before it writes
                      // the id and a read in between would find it empty.
                      ASSERT_TRUE(wait_until([&] { return tavro::test::read_file(spawned / "pid").ends_with("\n"); }));
                      std::string pid = tavro::test::read_file(spawned / "pid");
                      // Cuts off the newline, so that "4242\n" gives /proc/4242.
                      fs::path proc = "/proc/" + pid.substr(0, pid.size() - 1);
                      // The next start finds a thread for the one before too.
                      ASSERT_TRUE(platform::spawn_detached("/bin/true", {}).ok());
                      // A process that has ended keeps its /proc entry until its parent collects
                      // it, so the entry going away proves the reaping.
                      EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); })) << "reaped, no zombie left";
                    }});

  // The set-up's threads and loops that live as long as the launcher.
  tavro::test::TempDir config;
  std::atomic<int> background{0};
  // Each hook adds to the same counter, so a single zero later covers all six.
  auto setup = [&] {
    setenv("TAVRO_LAUNCHER_CONFIG", config.path().c_str(), 1);
    StartupHooks hooks;
    hooks.app = std::make_shared<test::RecordingApp>();
    hooks.own_exe_path = [] { return Result<fs::path>(fs::path("/usr/bin/tavro-launcher")); };
    hooks.remove_update_leftovers = [&](const fs::path&) { ++background; };
    hooks.register_link_scheme = [&]() -> Status {
      ++background;
      return {};
    };
    hooks.report_steam_account = [&](const std::shared_ptr<AppState>&) { ++background; };
    hooks.deps.check_sessions = [&](const std::shared_ptr<AppState>&) { ++background; };
    hooks.radio_status_watcher = [&](const std::shared_ptr<AppState>&) { ++background; };
    hooks.logs_watcher = [&](const std::shared_ptr<AppState>&) { ++background; };
    auto state = setup_app(std::move(hooks));
    // The set-up must succeed although none of its threads could be made.
    return std::string(state.ok() ? "set up\n" : "not set up\n") + logged();
  };
  // The names stand in the order in which setup_app asks for the threads; another order would
  // change the compared text.
  std::string setup_said = "set up\n";
  for (const char* name : {"update clean-up", "link scheme", "steam account", "sessions", "radio relay", "log upload"})
    setup_said += "ERROR couldn't start the thread '" + std::string(name) + "': " + kNoThread + "\n";
  // Only reads the counter and doesn't set up again: a body whose thread was refused must not have
  // run anywhere else, such as on the calling thread.
  places.push_back({"the set-up", setup, setup_said, [&] { EXPECT_EQ(background, 0) << "none of them ran"; }});

  // The Eden workers: the review relay's first thread and the poll loop.
  auto editor = std::make_shared<eden::test::FakeEditor>();
  // Answers every call with an empty success, so only the number of calls matters below.
  editor->script = [](const std::string&, const eden::Json&) { return eden::test::ok(eden::Json()); };
  auto host = std::make_shared<eden::test::FakeHost>();
  host->config = config / "eden";
  places.push_back({"the Eden workers",
                    [&] {
                      eden::start_eden_workers(host, editor, eden::EdenTimings{},
                                               [](std::chrono::milliseconds) { return false; });
                      return logged();
                    },
                    "ERROR couldn't start the thread 'review relay': " + kNoThread +
                        "\nERROR couldn't start the thread 'Eden poll': " + kNoThread + "\n",
                    [&] {
                      // The first push finds no thread and makes one.
                      editor->push(eden::test::j(R"({"push":"review_checks","data":{"folder":"A.Altis"}})"));
                      // The push made after the refusal still reaches the editor, so the relay
                      // isn't left dead by its failed start.
                      EXPECT_EQ(editor->wait_for_calls(1).size(), 1u);
                    }});

  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    // Made just before the place runs, so its mark leaves out the lines of the places before it.
    test::LogCapture log;
    capture = &log;
    std::string said;
    {
      // Threads are refused only inside this block; its end lets the checks and again make
      // threads.
      NoThreads refusing;
      said = place.refused();
      // Without this, a place that stopped using a thread would pass without testing anything.
      EXPECT_GT(refusing.refused(), 0) << "the place asked for a thread";
    }
    EXPECT_EQ(said, place.said);
    // Places given {} have nothing more to check, and calling an empty std::function would throw.
    // An ASSERT that fails inside again leaves only that closure, so the remaining places still
    // run.
    if (place.again) place.again();
  }
}

}  // namespace
}  // namespace tavro::core
