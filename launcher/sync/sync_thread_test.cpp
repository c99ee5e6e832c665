/*
 * Runs the body of the sync thread against the fake community and checks what it leaves behind:
 * the events sent to the page, the log line, the learned stream count, the stored token and the
 * kept server list. The fixture's run() takes the sync slot, hands over a job and expects the slot
 * to be free on return. It works on the calling thread, so events can be read directly afterwards.
 * Only the last test puts it on a thread of its own, because there the clock has to move while
 * files are downloading.
 */
#include "launcher/sync/sync_thread.h"

#include <gtest/gtest.h>

#include "launcher/core/test_state.h"
#include "launcher/service/rest.h"
#include "launcher/sync/progress.h"
#include "launcher/sync/sync_fixture.h"

namespace tavro::sync {
namespace {

using tavro::test::Fault;

struct ThreadFixture : test::AppFixture {
  // Shared with the job, so a test can cancel a sync that is under way.
  std::shared_ptr<core::SyncControl> control = std::make_shared<core::SyncControl>();
  // Stands still unless a test moves it, so by default no control window ever passes.
  std::atomic<std::int64_t> clock_ms{0};

  ThreadFixture() { timing.now = [this] { return Clock::time_point(milliseconds(clock_ms.load())); }; }
  void run(std::int64_t server_id, core::StreamMode mode = {}, bool remove_unknown = false) {
    // The slot has to be held before the body runs, since the body is what gives it up.
    ASSERT_TRUE(t.state->try_start_sync(control));
    // The list of mod folders is left empty because the body fills it from the server it finds.
    // The base URL is the key under which a learned stream count is stored.
    core::SyncJob job{server_id, false, core::SyncContext{dir / "mods", {}, remove_unknown}, mode, fake.base_url(),
                      api, control, t.state};
    run_sync_thread(std::move(job), *service, timing);
    EXPECT_FALSE(t.state->syncing()) << "the slot is free again";
  }
};

TEST(SyncThread, AFinishedSyncIsLoggedAndAnnounced) {
  ThreadFixture f;
  f.add_server(5, {f.serve(1, "@a", {{"a.pbo", "alpha"}})});
  // Set up before the run, so that the line written at its end is captured.
  core::test::LogCapture log;
  f.run(5);
  auto names = f.event_names();
  // Guards the `size() - 2` below, which would wrap around with fewer than two events.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "sync-finished");
  EXPECT_EQ(names[names.size() - 2], "sync-progress");
  const std::string& final_record = f.t.app->events.back().second;
  EXPECT_EQ(final_record, f.t.app->events[names.size() - 2].second) << "the same record as the last progress";
  EXPECT_NE(log.since_mark().find("INFO  sync finished: " + final_record), std::string::npos);
  EXPECT_EQ(json::from_text<SyncProgress>(final_record)->phase, SyncPhase::done);
  EXPECT_TRUE(f.t.state->current_settings().learned_streams.empty()) << "an unfed tuner teaches nothing";
}

// Server A's mod lies inside server B's ("@outer/@inner" and "@outer").
// Syncing B with "remove unknown files" on leaves A's files alone, whether a
// sync proved A's folder (its sync cache), a server lists it, or both.
TEST(SyncThread, RemovingUnknownFilesNeverReachesIntoAnotherServersMod) {
  struct Case {
    const char* name;
    bool listed;
    bool cached;
  };
  for (const Case& c : {Case{"listed and cached", true, true}, Case{"listed, its sync cut short", true, false},
                        Case{"cached, from another community", false, true}}) {
    SCOPED_TRACE(c.name);
    ThreadFixture f;
    std::map<std::string, std::string> inner, outer{{"a.pbo", test::bytes_of(50, 1)}};
    for (int i = 0; i < 5; ++i) inner["addons/f" + std::to_string(i) + ".pbo"] = test::bytes_of(40, 10 + i);
    f.add_server(1, {f.serve(2, "@outer/@inner", inner)});
    f.add_server(2, {f.serve(1, "@outer", outer)});
    // The first sync puts A's files and its sync cache on disk; the cases then take away one sign
    // of ownership or none.
    f.run(1);
    fs::path mods = f.dir / "mods";
    // Without this cache file the cases would not differ from each other.
    ASSERT_TRUE(fs::exists(mods / "@outer/@inner" / kSyncCacheName));
    if (!c.cached) fs::remove(mods / "@outer/@inner" / kSyncCacheName);
    if (!c.listed) {
      // Server 1 was added first, so it is the first entry.
      f.servers.servers.erase(f.servers.servers.begin());
      // The list the first run fetched is still kept and would go on naming server 1.
      f.t.state->clear_servers_cache();
    }
    f.run(2, {}, true);
    auto final_record = json::from_text<SyncProgress>(f.t.app->events.back().second);
    ASSERT_TRUE(final_record.ok());
    EXPECT_EQ(final_record->phase, SyncPhase::done);
    // Both sides are checked: the record counts no removal, and the files below still hold their
    // bytes.
    EXPECT_EQ(final_record->mods[0].removed, 0u);
    for (const auto& [path, bytes] : inner) EXPECT_EQ(tavro::test::read_file(mods / "@outer/@inner" / path), bytes);
  }
}

TEST(SyncThread, AServerNoLongerListedSendsOnlyAnError) {
  ThreadFixture f;
  // No server was added, so the lookup fails before the sync starts and no progress event is sent.
  f.run(99);
  ASSERT_EQ(f.event_names(), (std::vector<std::string>{"sync-error"}));
  EXPECT_EQ(f.t.app->events[0].second, R"({"kind":"error","message":"that server is no longer listed"})");
}

TEST(SyncThread, ARefusedSignInEndsTheSyncAndForgetsTheSession) {
  ThreadFixture f;
  f.add_server(5, {f.serve(1, "@a", {{"a.pbo", "alpha"}})});
  // The manifest is still served; the refusal comes only with the first file, when the sync is
  // already under way.
  f.fake.fault("/mods/1/files/*", Fault::reply(401));
  f.run(5, core::StreamMode{core::StreamMode::Kind::fixed, 2});
  auto names = f.event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "sync-error");
  EXPECT_EQ(std::count(names.begin(), names.end(), "sync-finished"), 0);
  // The failed record goes out as ordinary progress first, then the error takes the place of
  // "sync-finished".
  auto last_progress = json::from_text<SyncProgress>(f.t.app->events[names.size() - 2].second);
  EXPECT_EQ(last_progress->phase, SyncPhase::failed);
  EXPECT_EQ(last_progress->error, core::kUnauthorizedText);
  EXPECT_EQ(f.t.app->events.back().second,
            std::string(R"({"kind":"unauthorized","message":")") + core::kUnauthorizedText + "\"}");
  EXPECT_EQ(f.t.tokens->removed, (std::vector<std::string>{f.fake.base_url()}));
}

// A sync that got no reply has seen the community gone: the server list kept
// for a few seconds is dropped, so the list the page asks for at once asks
// the community instead of saying it is there. An error answer is a reply.
TEST(SyncThread, ASyncWithoutReplyDropsTheKeptServerList) {
  struct Case {
    const char* name;
    bool reachable;
    // Counts the sync's own look at the list as one. The fetch after it adds a second only if the
    // kept list was dropped.
    int lists_after;
  };
  for (const Case& c : {Case{"no reply", false, 2}, Case{"an error answer", true, 1}}) {
    SCOPED_TRACE(c.name);
    ThreadFixture f;
    f.add_server(5, {f.serve(1, "@a", {{"a.pbo", "alpha"}})});
    int lists = 0;
    // This builds the state anew, so it has to come before run(), which puts the current state
    // into the job.
    f.change_deps([&](core::AppDeps& d) {
      d.get_servers = [&](const service::ApiClient&) {
        ++lists;
        return Result<service::ServersResp>(f.servers);
      };
    });
    if (!c.reachable) {
      // The port belonged to a fake that ends with this block, so nothing answers there any more.
      int port;
      { tavro::test::FakeCommunity gone; port = gone.port(); }
      f.api = service::new_api_client("http://127.0.0.1:" + std::to_string(port), f.http, f.token);
      // The service is built again from the new client, because run() passes both on and both have
      // to point at the dead port.
      f.service = service_mods(f.api);
    } else {
      f.fake.fault("/mods/1/manifest", Fault::reply(500));
    }
    f.run(5);
    // A failed mod does not turn the sync into an error: the final record is still delivered, with
    // the failure inside it.
    ASSERT_EQ(f.event_names().back(), "sync-finished");
    auto final_record = json::from_text<SyncProgress>(f.t.app->events.back().second);
    ASSERT_TRUE(final_record.ok());
    ASSERT_EQ(final_record->mods.size(), 1u);
    EXPECT_EQ(final_record->mods[0].phase, ModPhase::failed);
    EXPECT_EQ(service::says_unreached(final_record->mods[0].error.value_or(""), f.api.base_url), !c.reachable)
        << final_record->mods[0].error.value_or("");
    (void)f.t.state->fetch_servers(f.api, std::chrono::seconds(10));
    EXPECT_EQ(lists, c.lists_after);
  }
}

TEST(SyncThread, TheLearnedStreamCountIsKeptForTheCommunity) {
  ThreadFixture f;
  f.add_server(5, {f.serve(1, "@a", {{"a.pbo", test::bytes_of(100, 1)}, {"b.pbo", test::bytes_of(100, 2)}})});
  // Each file is 100 bytes long and stops after 50, which keeps both streams busy until the test
  // lets them go.
  f.fake.fault("/mods/1/files/*", Fault::stalled(50));
  // Declared after the fixture, so it is destroyed first and its thread has ended before the
  // fixture goes, even when an assertion returns early.
  test::Background sync([&] { f.run(5, core::StreamMode{core::StreamMode::Kind::learned, 2}); },
                        [&] {
                          f.control->cancel = true;
                          f.fake.clear_faults();
                          f.fake.release();
                        },
                        &f.clock_ms);
  // The clock must not move before both downloads are in flight, or the window would begin with an
  // idle stream.
  ASSERT_TRUE(test::eventually([&] { return f.fake.count("/mods/1/files/*") == 2; }));
  // Tick the control loop through one three-second window with both
  // streams busy.
  for (int step = 0; step < 30; ++step) {
    // Read before the tick, so that the event the tick brings about is sure to be counted as new.
    std::size_t seen = f.event_count();
    // Thirty ticks of 200 ms make 6 s, room for a whole window wherever it begins. Waiting for an
    // event after each tick lets the control loop see every step instead of one jump.
    f.clock_ms += 200;
    ASSERT_TRUE(test::eventually([&] { return f.event_count() > seen; }));
  }
  // Faults go before the held replies are released, so that a request made from here on does not
  // stall again.
  f.fake.clear_faults();
  f.fake.release();
  ASSERT_TRUE(sync.finish());
  EXPECT_EQ(f.event_names().back(), "sync-finished");
  // The whole map is compared: one entry, under this community's address, with the two streams
  // that were kept busy.
  EXPECT_EQ(f.t.state->current_settings().learned_streams,
            (std::map<std::string, std::uint8_t>{{f.fake.base_url(), 2}}));
}

}  // namespace
}  // namespace tavro::sync
