#include "launcher/sync/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "launcher/sync/driver_process.h"
#include "launcher/sync/linked.h"
#include "launcher/sync/pool.h"
#include "launcher/sync/sync_fixture.h"
#include "tests/support/rerun.h"

namespace tavro::sync {
namespace {

using test::bytes_of;
using test::eventually;
using tavro::test::Fault;
using tavro::test::ServedMod;
using Files = std::map<std::string, std::string>;

struct EngineFixture : test::ServiceFixture {
  fs::path mods = dir / "mods";
  core::SyncContext context{mods, {}, false};
  core::SyncControl flags;
  std::atomic<std::int64_t> clock_ms{0};
  std::mutex events_lock;
  std::vector<SyncProgress> events;

  EngineFixture() {
    timing.now = [this] { return Clock::time_point(milliseconds(clock_ms.load())); };
  }

  service::ServerMod serve(std::int64_t id, const std::string& folder, const Files& files,
                           const std::string& version = "1") {
    fake.add_mod(ServedMod{id, "Mod " + folder, folder, version, files});
    return service::ServerMod{id, "Mod " + folder, folder, 0, true, std::nullopt, version};
  }
  static service::Server server_of(std::vector<service::ServerMod> mods) {
    service::Server s;
    s.id = 42;
    s.mods = std::move(mods);
    return s;
  }
  FlushSteps flush;
  Result<SyncProgress> run(const service::Server& server, bool verify = false, StreamMode mode = {}) {
    SyncRun r{*service, context, verify, mode, flags, timing, flush};
    return sync_server(r, server, [this](const SyncProgress& p) {
      std::lock_guard g(events_lock);
      events.push_back(p);
    });
  }
  std::size_t event_count() {
    std::lock_guard g(events_lock);
    return events.size();
  }
  // Moves the clock along until a record counts `bytes` downloaded.
  bool pump_until_done(std::uint64_t bytes) {
    return test::pump(clock_ms, [&] {
      std::lock_guard g(events_lock);
      return !events.empty() && events.back().bytes_done == bytes;
    });
  }
  // The sync's phase and each mod's phase, per published record.
  // Runs the sync in the background; see test::Background.
  std::unique_ptr<test::Background> start(const service::Server& server, Result<SyncProgress>& out,
                                          StreamMode mode = {}) {
    return std::make_unique<test::Background>(
        [this, server, &out, mode] { out = run(server, false, mode); },
        [this] {
          flags.cancel = true;
          fake.clear_faults();
          fake.release();
        },
        &clock_ms);
  }
  std::vector<std::string> phases() {
    std::lock_guard g(events_lock);
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string line = json::write_value(e.phase).get<std::string>();
      for (const auto& m : e.mods) line += " " + json::write_value(m.phase).get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::string on_disk(const std::string& folder, const std::string& path) {
    return tavro::test::read_file(mods / folder / path);
  }
};

TEST(SyncEngine, EventOrderWithAFrozenClock) {
  EngineFixture f;
  Files a{{"a1.pbo", bytes_of(300, 1)}, {"sub/a2.pbo", bytes_of(200, 2)}};
  auto mod_a = f.serve(1, "@a", a);
  auto mod_b = f.serve(2, "@b", {{"b.pbo", bytes_of(50, 3)}});
  service::ServerMod mod_c{3, "Not downloadable", "@c", 0, false, std::nullopt, std::nullopt};
  service::ServerMod mod_d{4, "Broken", "@d", 0, true, std::nullopt, std::string("1")};
  f.fake.fault("/mods/4/manifest", Fault::reply(500, R"({"error":"gone"})"));
  ASSERT_TRUE(f.run(EngineFixture::server_of({mod_b})).ok());  // @b is current from here on
  f.events.clear();
  f.fake.clear_requests();

  auto result = f.run(EngineFixture::server_of({mod_a, mod_b, mod_c, mod_d}));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(f.phases(), (std::vector<std::string>{
                            "checking waiting waiting waiting",      // start
                            "checking checking waiting waiting",     // @a's check begins
                            "checking queued waiting waiting",       // @a has files to fetch; @b proven by its cache
                            "checking queued done checking",         // @d's check begins
                            "checking queued done failed",           // its manifest failed
                            "downloading queued done failed",        // every mod checked
                            "downloading queued done failed",        // downloads queued
                            "downloading done done failed",          // @a finished
                            "failed done done failed",               // the end
                        }));
  const SyncProgress& last = *result;
  EXPECT_EQ(f.events.back().phase, last.phase);
  EXPECT_EQ(last.server_id, 42);
  EXPECT_EQ(last.error, std::nullopt) << "a failed mod fails the sync without an error of its own";
  EXPECT_EQ(last.mods[0].files_total, 2u);
  EXPECT_EQ(last.mods[0].files_done, 2u);
  EXPECT_EQ(last.mods[0].bytes_done, 500u);
  EXPECT_EQ(last.bytes_total, 500u);
  EXPECT_EQ(last.bytes_done, 500u);
  EXPECT_EQ(last.mods[1].linked, std::nullopt);
  EXPECT_EQ(last.mods[2].error, "loading the mod's file list failed: HTTP 500 gone");
  EXPECT_EQ(last.current_file, std::nullopt);
  EXPECT_TRUE(last.current_files.empty());
  EXPECT_EQ(last.streams_learned, std::nullopt) << "the tuner was never fed";
  EXPECT_EQ(f.fake.count("/mods/2/manifest"), 0u);
  for (const auto& [path, bytes] : a) EXPECT_EQ(f.on_disk("@a", path), bytes);
  LocalCache cache = read_local_cache(f.mods / "@a");
  EXPECT_EQ(cache.version, "1");
  EXPECT_EQ(cache.files.size(), 2u);
}

TEST(SyncEngine, AServerWithoutDownloadableModsIsDoneAtOnce) {
  EngineFixture f;
  service::ServerMod cba{9, "CBA", "@cba", 0, false, std::nullopt, std::nullopt};
  auto result = f.run(EngineFixture::server_of({cba}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->phase, SyncPhase::done);
  EXPECT_TRUE(result->mods.empty());
  std::vector<std::string> seen = f.phases();
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"checking", "downloading", "done"}));
  EXPECT_TRUE(fs::is_directory(f.mods)) << "the mods folder is made";
}

TEST(SyncEngine, CacheRulesAcrossSyncs) {
  EngineFixture f;
  Files v1{{"keep.pbo", bytes_of(100, 1)}, {"old/old.pbo", bytes_of(100, 2)}};
  ASSERT_EQ(f.run(EngineFixture::server_of({f.serve(1, "@a", v1)}))->phase, SyncPhase::done);
  f.dir.write("mods/@a/players-own.txt", "mine");

  // Nothing changed: the sync cache proves the folder without a request.
  f.fake.clear_requests();
  auto again = f.run(EngineFixture::server_of({f.serve(1, "@a", v1)}));
  EXPECT_EQ(again->phase, SyncPhase::done);
  EXPECT_EQ(f.fake.count("/mods/*"), 0u);

  // A new version drops old.pbo and adds new.pbo: only new.pbo is fetched,
  // old.pbo (which the launcher put there) goes with the folder it leaves
  // empty, the player's own file stays.
  Files v2{{"keep.pbo", bytes_of(100, 1)}, {"new.pbo", bytes_of(70, 3)}};
  f.fake.clear_requests();
  auto update = f.run(EngineFixture::server_of({f.serve(1, "@a", v2, "2")}));
  ASSERT_EQ(update->phase, SyncPhase::done);
  EXPECT_EQ(f.fake.count("/mods/1/files/*"), 1u);
  EXPECT_EQ(update->mods[0].removed, 1u);
  EXPECT_FALSE(fs::exists(f.mods / "@a" / "old"));
  EXPECT_EQ(f.on_disk("@a", "players-own.txt"), "mine");
  EXPECT_EQ(read_local_cache(f.mods / "@a").version, "2");

  // With the switch on, every file the manifest does not list goes.
  f.context.remove_unknown_files = true;
  auto strict = f.run(EngineFixture::server_of({f.serve(1, "@a", v2, "2")}));
  EXPECT_EQ(strict->mods[0].removed, 1u);
  EXPECT_FALSE(fs::exists(f.mods / "@a" / "players-own.txt"));
}

// A mod's manifest is asked for as soon as its quick check fails, or, in
// a folder whose check goes on past a changed file, at the first one; each
// is asked for once, and a mod its cache proves is asked nothing.
TEST(SyncEngine, EachUnprovenModsManifestIsAskedForOnce) {
  EngineFixture f;
  Files many;
  for (int i = 0; i < 40; ++i) many["d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".pbo"] = bytes_of(50 + i, i);
  auto a = f.serve(1, "@a", {{"a.pbo", bytes_of(100, 1)}});
  auto b = f.serve(2, "@b", many);
  ASSERT_EQ(f.run(EngineFixture::server_of({a, b}))->phase, SyncPhase::done);

  f.dir.write("mods/@b/d0/f0.pbo", "not the file");
  f.dir.write("mods/@b/d2/f38.pbo", "nor this one");
  auto c = f.serve(3, "@c", {{"c.pbo", bytes_of(30, 3)}});
  f.fake.clear_requests();
  auto again = f.run(EngineFixture::server_of({a, b, c}));
  ASSERT_EQ(again->phase, SyncPhase::done);
  EXPECT_EQ(f.fake.count("/mods/1/manifest"), 0u);
  EXPECT_EQ(f.fake.count("/mods/2/manifest"), 1u);
  EXPECT_EQ(f.fake.count("/mods/3/manifest"), 1u);
  EXPECT_EQ(f.fake.count("/mods/2/files/*"), 2u);
  EXPECT_EQ(f.on_disk("@b", "d0/f0.pbo"), many["d0/f0.pbo"]);
  EXPECT_EQ(f.on_disk("@b", "d2/f38.pbo"), many["d2/f38.pbo"]);
  EXPECT_EQ(f.on_disk("@c", "c.pbo"), bytes_of(30, 3));
}

TEST(SyncEngine, VerifyHashesWhatTheCacheWouldTrust) {
  EngineFixture f;
  Files files{{"a.pbo", bytes_of(100, 1)}};
  auto mod = f.serve(1, "@a", files);
  ASSERT_EQ(f.run(EngineFixture::server_of({mod}))->phase, SyncPhase::done);
  // Same size and time, different bytes: only hashing can tell.
  fs::path p = f.mods / "@a" / "a.pbo";
  struct stat before;
  ::stat(p.c_str(), &before);
  f.dir.write("mods/@a/a.pbo", bytes_of(100, 2));
  timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);

  f.fake.clear_requests();
  EXPECT_EQ(f.run(EngineFixture::server_of({mod}))->phase, SyncPhase::done);
  EXPECT_EQ(f.fake.count("/mods/*"), 0u);
  auto verified = f.run(EngineFixture::server_of({mod}), true);
  ASSERT_EQ(verified->phase, SyncPhase::done);
  EXPECT_TRUE(verified->verify);
  EXPECT_EQ(f.fake.count("/mods/1/manifest"), 1u);
  EXPECT_EQ(verified->mods[0].files_done, 1u);
  EXPECT_EQ(f.on_disk("@a", "a.pbo"), files["a.pbo"]);
}

TEST(SyncEngine, ModsFoundInLinkedAndWorkshopFolders) {
  EngineFixture f;
  Files a{{"a.pbo", bytes_of(100, 1)}}, b{{"b.pbo", bytes_of(80, 2)}};
  auto mod_a = f.serve(1, "@a", a);
  auto mod_b = f.serve(450814997, "@b", b);
  fs::path linked = f.dir / "linked", workshop = f.dir / "workshop";
  test::write_files(linked / "@a", {a.begin(), a.end()});
  test::write_files(workshop / "450814997", {b.begin(), b.end()});
  f.context.search_dirs = {linked, workshop};

  auto r = f.run(EngineFixture::server_of({mod_a, mod_b}));
  ASSERT_EQ(r->phase, SyncPhase::done);
  EXPECT_EQ(r->mods[0].linked, (linked / "@a").string());
  EXPECT_EQ(r->mods[1].linked, (workshop / "450814997").string());
  EXPECT_EQ(f.fake.count("/mods/1/files/*") + f.fake.count("/mods/450814997/files/*"), 0u);
  EXPECT_FALSE(fs::exists(f.mods / "@a"));
  EXPECT_FALSE(fs::exists(linked / "@a" / kSyncCacheName)) << "the player's folders are only read";

  f.fake.clear_requests();
  r = f.run(EngineFixture::server_of({mod_a, mod_b}));
  EXPECT_EQ(r->mods[0].linked, (linked / "@a").string());
  EXPECT_EQ(f.fake.count("/mods/*"), 0u) << "their linked caches prove them next time";
}

TEST(SyncEngine, OnePathListedTwiceIsNeverDownloadedTwiceAtOnce) {
  EngineFixture f;
  std::string bytes = bytes_of(5000, 7);
  std::string digest = test::digest_of(bytes);
  std::string entry = R"({"path":"a.pbo","size":5000,"sha256":")" + digest + R"("})";
  f.fake.set_body("/mods/9/manifest",
                  R"({"id":9,"folder":"@d","version":"1","size":15000,"files":[)" + entry + "," + entry + "," +
                      entry + "]}");
  f.fake.serve_file("/mods/9/files/a.pbo", bytes);
  f.fake.fault("/mods/9/files/a.pbo", Fault::delayed(milliseconds(30)));
  service::ServerMod mod{9, "Dup", "@d", 0, true, std::nullopt, std::string("1")};
  auto r = f.run(EngineFixture::server_of({mod}), false, StreamMode{StreamMode::Kind::fixed, 10});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::done) << (r->mods[0].error ? *r->mods[0].error : "");
  EXPECT_EQ(r->mods[0].files_done, 3u);
  EXPECT_EQ(f.on_disk("@d", "a.pbo"), bytes);
  EXPECT_FALSE(fs::exists(f.mods / "@d" / "a.pbo.part"));
}

// Mods of one server may nest ("@outer" and "@outer/@inner"): a mod's
// comparison, clean-up and removals leave the other's folder alone.
TEST(SyncEngine, NestedModsKeepEachOthersFiles) {
  EngineFixture f;
  f.context.remove_unknown_files = true;
  Files outer{{"a.pbo", bytes_of(100, 1)}}, inner{{"addons/b.pbo", bytes_of(80, 2)}};
  auto mods = EngineFixture::server_of({f.serve(1, "@outer", outer), f.serve(2, "@outer/@inner", inner)});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "fresh folders" : "both present");
    auto r = f.run(mods);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->phase, SyncPhase::done);
    EXPECT_EQ(r->mods[0].removed, 0u) << "nothing of @inner is the outer mod's to remove";
    EXPECT_EQ(f.on_disk("@outer/@inner", "addons/b.pbo"), inner["addons/b.pbo"]);
    EXPECT_EQ(read_local_cache(f.mods / "@outer/@inner").version, "1");
  }
  EXPECT_EQ(f.fake.count("/mods/2/files/*"), 1u) << "the inner mod was never downloaded again";
}

// The outer mod finishes while the inner one is still downloading into a
// folder it has just made: tidying the outer folder must not take it away.
TEST(SyncEngine, TidyingAnOuterModNeverRacesAnInnerDownload) {
  EngineFixture f;
  auto outer = f.serve(1, "@outer", {{"a.pbo", bytes_of(100, 1)}});
  auto inner = f.serve(2, "@outer/@inner", {{"sub/b.pbo", bytes_of(80, 2)}});
  // The inner download (queued first) makes its folder and waits for its
  // reply; the outer one ends meanwhile.
  f.fake.fault("/mods/2/files/sub/b.pbo", Fault::delayed(std::chrono::hours(1)).once());
  f.fake.fault("/mods/1/files/a.pbo", Fault::delayed(milliseconds(50)).once());
  Result<SyncProgress> r = Error("not run");
  auto sync = f.start(EngineFixture::server_of({inner, outer}), r, StreamMode{StreamMode::Kind::fixed, 2});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(f.events_lock);
    return !f.events.empty() && f.events.back().mods[1].phase == ModPhase::done;
  }));
  ASSERT_EQ(f.fake.count("/mods/2/files/*"), 1u) << "the inner download was waiting when the outer mod finished";
  f.fake.release();
  ASSERT_TRUE(sync->finish());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mods[0].error, std::nullopt);
  EXPECT_EQ(r->phase, SyncPhase::done);
  EXPECT_EQ(f.on_disk("@outer/@inner", "sub/b.pbo"), bytes_of(80, 2));
}

// Two mods whose folders are one folder would delete each other's files:
// both fail instead, and nothing is touched.
TEST(SyncEngine, TwoModsInOneFolderFailWithoutTouchingIt) {
  EngineFixture f;
  f.context.remove_unknown_files = true;
  f.dir.write("mods/@x/players-own.txt", "mine");
  fs::create_directory_symlink(f.mods / "@x", f.mods / "@y");
  auto a = f.serve(1, "@x", {{"a.pbo", bytes_of(100, 1)}});
  auto b = f.serve(2, "@x", {{"b.pbo", bytes_of(100, 2)}});
  auto c = f.serve(3, "@y", {{"c.pbo", bytes_of(100, 3)}});  // a link to @x is @x
  auto r = f.run(EngineFixture::server_of({a, b, c}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::failed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r->mods[i].phase, ModPhase::failed) << i;
    ASSERT_TRUE(r->mods[i].error) << i;
  }
  EXPECT_EQ(*r->mods[0].error,
            "the folder @x also holds the mod \"Mod @x\" of this server; each mod needs a folder of its own");
  EXPECT_EQ(*r->mods[2].error,
            "the folder @y also holds the mod \"Mod @x\" of this server; each mod needs a folder of its own");
  EXPECT_EQ(f.fake.count("/mods/*"), 0u);
  EXPECT_EQ(f.on_disk("@x", "players-own.txt"), "mine");
}

// The same mod listed twice is one mod, not two sharing a folder.
TEST(SyncEngine, OneModListedTwiceIsSyncedNotRefused) {
  EngineFixture f;
  auto a = f.serve(1, "@a", {{"a.pbo", bytes_of(100, 1)}});
  auto r = f.run(EngineFixture::server_of({a, a}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::done);
  EXPECT_EQ(f.on_disk("@a", "a.pbo"), bytes_of(100, 1));
}

TEST(SyncEngine, AManifestListingTheSyncCacheFailsThatModInsteadOfFetchingItEveryTime) {
  EngineFixture f;
  std::string bytes = bytes_of(100, 4);
  std::string entry = R"({"path":".tavro-sync.json","size":100,"sha256":")" + test::digest_of(bytes) + R"("})";
  f.fake.set_body("/mods/9/manifest", R"({"id":9,"folder":"@d","version":"1","size":100,"files":[)" + entry + "]}");
  f.fake.serve_file("/mods/9/files/.tavro-sync.json", bytes);
  service::ServerMod mod{9, "Own names", "@d", 0, true, std::nullopt, std::string("1")};
  for (int round = 0; round < 2; ++round) {
    auto r = f.run(EngineFixture::server_of({mod}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->phase, SyncPhase::failed) << round;
    EXPECT_EQ(r->mods[0].error.value_or(""), "the server sent an unsafe path: .tavro-sync.json") << round;
  }
  EXPECT_EQ(f.fake.count("/mods/9/files/*"), 0u) << "the launcher's own file is never fetched";
}

TEST(SyncEngine, AFailedModKeepsItsFilesKnown) {
  EngineFixture f;
  Files v1{{"a.pbo", bytes_of(100, 1)}, {"old.pbo", bytes_of(100, 2)}};
  ASSERT_EQ(f.run(EngineFixture::server_of({f.serve(1, "@a", v1)}))->phase, SyncPhase::done);
  Files v2{{"a.pbo", bytes_of(100, 1)}, {"b.pbo", bytes_of(100, 3)}};
  auto mod = f.serve(1, "@a", v2, "2");
  f.fake.fault("/mods/1/files/b.pbo", Fault::reply(500));
  auto failed = f.run(EngineFixture::server_of({mod}));
  ASSERT_EQ(failed->phase, SyncPhase::failed);
  EXPECT_EQ(failed->mods[0].phase, ModPhase::failed);
  EXPECT_EQ(failed->mods[0].error->rfind("downloading b.pbo: loading b.pbo failed: HTTP 500", 0), 0u)
      << *failed->mods[0].error;
  EXPECT_TRUE(fs::exists(f.mods / "@a" / "old.pbo")) << "nothing is removed from a failed mod";
  LocalCache cache = read_local_cache(f.mods / "@a");
  EXPECT_EQ(cache.version, "");
  EXPECT_EQ(cache.files.count("a.pbo"), 1u);
  EXPECT_EQ(cache.files.count("old.pbo"), 1u) << "carried, so the next sync still knows it";

  f.fake.clear_faults();
  auto fixed = f.run(EngineFixture::server_of({mod}));
  ASSERT_EQ(fixed->phase, SyncPhase::done);
  EXPECT_EQ(fixed->mods[0].removed, 1u);
  EXPECT_FALSE(fs::exists(f.mods / "@a" / "old"));
}

// A downloaded file that cannot replace what stands at its place (here a
// folder holding a file of the player's) fails its mod: the files put in
// place before it are in the mod's cache, it is not, and its partial file
// stays complete, so once its place is free the next sync only hashes it.
TEST(SyncEngine, AFileThatCannotBePutInPlaceFailsItsMod) {
  EngineFixture f;
  Files files{{"a.pbo", bytes_of(100, 1)}, {"z.pbo", bytes_of(200, 2)}};
  auto mod = f.serve(1, "@a", files);
  f.dir.write("mods/@a/z.pbo/mine.txt", "the player's");
  auto r = f.run(EngineFixture::server_of({mod}), false, StreamMode{StreamMode::Kind::fixed, 1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mods[0].phase, ModPhase::failed);
  EXPECT_EQ(r->mods[0].files_done, 1u);
  LocalCache cache = read_local_cache(f.mods / "@a");
  EXPECT_EQ(cache.version, "");
  EXPECT_EQ(cache.files.count("a.pbo"), 1u);
  EXPECT_EQ(cache.files.count("z.pbo"), 0u);
  EXPECT_EQ(f.on_disk("@a", "a.pbo"), files["a.pbo"]);
  EXPECT_EQ(f.on_disk("@a", "z.pbo/mine.txt"), "the player's");
  EXPECT_EQ(f.on_disk("@a", "z.pbo.part"), files["z.pbo"]);

  fs::remove_all(f.mods / "@a" / "z.pbo");
  f.fake.clear_requests();
  auto again = f.run(EngineFixture::server_of({mod}));
  ASSERT_EQ(again->phase, SyncPhase::done);
  EXPECT_EQ(f.on_disk("@a", "z.pbo"), files["z.pbo"]);
  EXPECT_EQ(f.fake.count("/mods/1/files/*"), 0u);
}

// A power cut can leave a partial file whose length reached the disk before
// its bytes: zeros, of the file's full length or of part of it. Those bytes
// were not fetched by this sync: the file is fetched again from its start
// within the same sync, which ends done.
TEST(SyncEngine, ZerosAPowerCutLeftInPartialFilesAreFetchedAgain) {
  EngineFixture f;
  Files files{{"full.pbo", bytes_of(1000, 1)}, {"half.pbo", bytes_of(1000, 2)}, {"sub/x.pbo", bytes_of(10, 3)}};
  auto mod = f.serve(1, "@a", files);
  f.dir.write("mods/@a/full.pbo.part", std::string(1000, '\0'));
  f.dir.write("mods/@a/half.pbo.part", std::string(500, '\0'));
  auto r = f.run(EngineFixture::server_of({mod}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->phase, SyncPhase::done);
  EXPECT_EQ(r->mods[0].phase, ModPhase::done) << r->mods[0].error.value_or("");
  EXPECT_EQ(r->mods[0].files_done, 3u);
  EXPECT_EQ(r->bytes_done, 2010u);
  for (const auto& [path, bytes] : files) EXPECT_EQ(f.on_disk("@a", path), bytes) << path;
  EXPECT_FALSE(fs::exists(f.mods / "@a" / "full.pbo.part"));
  EXPECT_FALSE(fs::exists(f.mods / "@a" / "half.pbo.part"));
  EXPECT_EQ(f.ranges("/mods/1/files/full.pbo"), std::vector<std::string>{""});
  EXPECT_EQ(f.ranges("/mods/1/files/half.pbo"), (std::vector<std::string>{"bytes=500-", ""}));
  EXPECT_EQ(read_local_cache(f.mods / "@a").files.size(), 3u);
}

// After a failed write-back the page cache can hold bytes the disk does
// not, and the failure is reported only once: a batch whose flush failed
// leaves no partial file to be trusted by the next sync, which fetches those
// files again. Every way of flushing: the whole file system at once (alone),
// with others' writes pending one commit for a batch where the file system
// commits in order (else file by file), and file by file.
TEST(SyncEngine, FilesWhoseFlushFailedAreFetchedAgain) {
  int probe = ::open(tavro::test::test_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const bool in_order = commits_in_order(probe);
  ::close(probe);
  struct Way {
    const char* name;
    bool others_writing;
    std::optional<FlushWay> forced;
    FlushWay expected;
  };
  for (const Way& way : {Way{"the whole file system", false, std::nullopt, FlushWay::whole},
                         Way{"others writing", true, std::nullopt, in_order ? FlushWay::batch : FlushWay::each},
                         Way{"file by file", false, FlushWay::each, FlushWay::each}})
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(way.name);
    SCOPED_TRACE(by_name ? "every file waiting by name" : "files waiting open");
    EngineFixture f;
    if (by_name) f.flush.descriptors = 0;
    Files a{{"x.pbo", bytes_of(3000, 1)}, {"sub/y.pbo", bytes_of(200, 2)}};
    auto mod_a = f.serve(1, "@a", a);
    auto mod_b = f.serve(2, "@b", {{"z.pbo", bytes_of(100, 3)}});
    const bool others_writing = way.others_writing;
    f.flush.unwritten = [others_writing] { return std::uint64_t{others_writing ? 8ull << 30 : 0}; };
    f.flush.way = way.forced;
    std::mutex ways_lock;
    std::set<FlushWay> taken;
    f.flush.taken = [&](FlushWay w, std::size_t) {
      std::lock_guard g(ways_lock);
      taken.insert(w);
    };
    const fs::path failing = f.mods / "@a";
    f.flush.fault = [failing](const fs::path& target) {
      return target.native().starts_with(failing.native() + "/") ? EIO : 0;
    };
    auto r = f.run(EngineFixture::server_of({mod_a, mod_b}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->mods[0].phase, ModPhase::failed);
    const std::string error = r->mods[0].error.value_or("");
    EXPECT_TRUE(error == "the downloaded file x.pbo couldn't be written to the disk: Input/output error (os error 5)" ||
                error == "the downloaded file sub/y.pbo couldn't be written to the disk: Input/output error (os error 5)")
        << error;
    EXPECT_EQ(r->mods[1].phase, ModPhase::done);
    EXPECT_EQ(f.on_disk("@b", "z.pbo"), bytes_of(100, 3));
    EXPECT_FALSE(fs::exists(f.mods / "@a" / "x.pbo.part"));
    EXPECT_FALSE(fs::exists(f.mods / "@a" / "sub/y.pbo.part"));
    EXPECT_FALSE(fs::exists(f.mods / "@a" / "x.pbo"));
    EXPECT_EQ(read_local_cache(f.mods / "@a").files.size(), 0u);
    EXPECT_EQ(taken, std::set<FlushWay>{way.expected});

    f.flush.fault = nullptr;
    f.fake.clear_requests();
    auto again = f.run(EngineFixture::server_of({mod_a, mod_b}));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->phase, SyncPhase::done);
    for (const auto& [path, bytes] : a) {
      EXPECT_EQ(f.on_disk("@a", path), bytes) << path;
      EXPECT_EQ(f.ranges("/mods/1/files/" + path), std::vector<std::string>{""}) << path << " is fetched whole";
    }
  }
}

// Waiting by name, a batch may hold more files than the process may have
// open: a sync whose process may open 256 files (its hard limit too, so it
// cannot raise it) puts 700 in place, most of them in one batch, and fails
// only the file whose flush fails.
TEST(SyncEngine, ABatchMayHoldMoreFilesThanTheProcessMayOpen) {
  constexpr rlim_t kLimit = 256;
  constexpr std::size_t kFiles = 700;
  if (!tavro::test::is_rerun()) {
    auto run = tavro::test::rerun_current_test(kLimit);
    EXPECT_TRUE(run.passed()) << run.output;
    return;
  }
  rlimit low{kLimit, kLimit};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EngineFixture f;
  Files files;
  for (std::size_t i = 0; i < kFiles; ++i)
    files["d" + std::to_string(i % 10) + "/f" + std::to_string(1000 + i) + ".bin"] =
        bytes_of(100 + i, static_cast<unsigned>(i));
  const std::string failing = std::prev(files.end())->first;
  auto mod = f.serve(1, "@a", files);
  std::mutex batches_lock;
  std::vector<std::size_t> batches;
  f.flush.taken = [&](FlushWay, std::size_t n) {
    bool first = false;
    {
      std::lock_guard g(batches_lock);
      first = batches.empty();
      batches.push_back(n);
    }
    // The first batch waits until every file has been asked for, so the
    // next holds nearly all the others.
    if (first) {
      EXPECT_TRUE(eventually([&] { return f.fake.count("/mods/1/files/*") == kFiles; }));
    }
  };
  const fs::path failing_target = f.mods / "@a" / failing;
  f.flush.fault = [failing_target](const fs::path& target) { return target == failing_target ? EIO : 0; };
  auto r = f.run(EngineFixture::server_of({mod}), false, StreamMode{StreamMode::Kind::fixed, 4});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->mods[0].phase, ModPhase::failed);
  EXPECT_EQ(r->mods[0].error.value_or(""), "the downloaded file " + failing +
                                               " couldn't be written to the disk: Input/output error (os error 5)");
  EXPECT_EQ(r->mods[0].files_done, kFiles - 1);
  for (const auto& [path, bytes] : files) {
    if (path == failing) {
      EXPECT_FALSE(fs::exists(f.mods / "@a" / path));
    } else {
      EXPECT_EQ(f.on_disk("@a", path), bytes) << path;
    }
  }
  EXPECT_EQ(read_local_cache(f.mods / "@a").files.size(), kFiles - 1);
  std::lock_guard g(batches_lock);
  ASSERT_FALSE(batches.empty());
  EXPECT_GT(*std::max_element(batches.begin(), batches.end()), kLimit);
}

// A thread of the sync that can't be made, or whose work throws, ends the
// sync as failed, saying why, whatever its kind and whichever of its kind it
// is: nothing hangs, and every file is accounted for. A file is in place
// with its bytes and its cache entry, or not in place with its mod not done;
// one whose bytes all came keeps its partial file, which the next sync only
// hashes.
TEST(SyncEngine, AThreadThatCannotBeMadeOrThrowsEndsTheSyncAsFailed) {
  const std::string no_thread = "Resource temporarily unavailable (os error 11)";
  struct Case {
    SyncThread kind;
    int nth;          // which thread of its kind
    bool cannot_make; // else its work throws as it starts
    std::string error;
  };
  const Case cases[] = {
      {SyncThread::manifest, 1, true, "couldn't start fetching the mods' file lists: " + no_thread},
      {SyncThread::worker, 1, true, "couldn't start the downloads: " + no_thread},
      {SyncThread::worker, 3, true, "couldn't start the downloads: " + no_thread},
      {SyncThread::placing, 1, true, "couldn't start putting the downloaded files in place: " + no_thread},
      {SyncThread::moving, 1, true, "couldn't start putting the downloaded files in place: " + no_thread},
      {SyncThread::flushing, 1, true, "couldn't start flushing the downloaded files: " + no_thread},
      {SyncThread::manifest, 1, false, "fetching the mods' file lists stopped unexpectedly: thrown"},
      {SyncThread::worker, 1, false, "a download stopped unexpectedly: thrown"},
      {SyncThread::worker, 4, false, "a download stopped unexpectedly: thrown"},
      {SyncThread::placing, 1, false, "putting the downloaded files in place stopped unexpectedly: thrown"},
      {SyncThread::moving, 1, false, "putting the downloaded files in place stopped unexpectedly: thrown"},
      {SyncThread::flushing, 1, false, "flushing the downloaded files stopped unexpectedly: thrown"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error + " (thread " + std::to_string(k.nth) + " of its kind)");
    EngineFixture f;
    Files a, b;
    for (int i = 0; i < 20; ++i) {
      a["d" + std::to_string(i % 3) + "/a" + std::to_string(i) + ".pbo"] = bytes_of(1000 + 37 * i, i);
      b["b" + std::to_string(i) + ".pbo"] = bytes_of(20'000 + 91 * i, 100 + i);
    }
    auto server = EngineFixture::server_of({f.serve(1, "@a", a), f.serve(2, "@b", b)});
    // Flushed file by file, waiting by name: every kind of thread is needed.
    f.flush.way = FlushWay::each;
    f.flush.descriptors = 0;
    std::mutex counts_lock;
    std::map<SyncThread, int> counts;
    auto nth_of_kind = [&](SyncThread kind) {
      std::lock_guard g(counts_lock);
      return kind == k.kind && ++counts[kind] == k.nth;
    };
    if (k.cannot_make)
      f.timing.threads.making = [&](SyncThread kind) {
        if (nth_of_kind(kind)) throw std::system_error(EAGAIN, std::generic_category());
      };
    else
      f.timing.threads.started = [&](SyncThread kind) {
        if (nth_of_kind(kind)) throw std::runtime_error("thrown");
      };
    auto r = f.run(server, false, StreamMode{StreamMode::Kind::fixed, 4});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->phase, SyncPhase::failed);
    EXPECT_EQ(r->error.value_or(""), k.error);
    std::set<std::string> kept;  // complete partial files the next sync may take
    for (const auto& [index, folder, files] : {std::tuple{0, "@a", &a}, std::tuple{1, "@b", &b}}) {
      const ModProgress& mod = r->mods[static_cast<std::size_t>(index)];
      const LocalCache cache = read_local_cache(f.mods / folder);
      std::size_t in_place = 0;
      for (const auto& [path, bytes] : *files) {
        const fs::path target = f.mods / folder / path;
        if (fs::exists(target)) {
          EXPECT_EQ(tavro::test::read_file(target), bytes) << path;
          EXPECT_EQ(cache.files.count(path), 1u) << path << " is in place: its cache entry says so";
          ++in_place;
        } else {
          EXPECT_EQ(cache.files.count(path), 0u) << path;
          EXPECT_NE(mod.phase, ModPhase::done) << path << " is missing";
          if (fs::exists(part_path(target)) && tavro::test::read_file(part_path(target)) == bytes)
            kept.insert(std::string(folder) + "/" + path);
        }
      }
      EXPECT_EQ(mod.files_done, in_place) << folder;
    }

    f.timing.threads = {};
    f.fake.clear_requests();
    auto again = f.run(server);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->phase, SyncPhase::done) << again->error.value_or("");
    for (const auto& [path, bytes] : a) EXPECT_EQ(f.on_disk("@a", path), bytes) << path;
    for (const auto& [path, bytes] : b) EXPECT_EQ(f.on_disk("@b", path), bytes) << path;
    for (const std::string& label : kept) {
      const std::string id = label.starts_with("@a/") ? "1" : "2";
      EXPECT_EQ(f.fake.count("/mods/" + id + "/files/" + label.substr(3)), 0u) << label << " is only hashed";
    }
  }
}

// With few open files (a hard limit of 64: a container, a hardened session)
// and every fetched file waiting by name, the files are opened again for
// their flush on no more threads than the limit leaves: the sync (the
// benchmark's driver, in a process of its own held to that limit) ends
// done, every file right, whichever way its batches are flushed.
TEST(SyncEngine, FewOpenFilesBoundTheFlushNotTheSync) {
  for (const char* way : {"each", "batch", "whole"}) {
    SCOPED_TRACE(way);
    tavro::test::FakeCommunity fake;
    const std::string token = fake.add_token();
    tavro::test::TempDir dir;
    tavro::test::ServedMod mod{1, "Mod @a", "@a", "1", {}};
    for (int i = 0; i < 1500; ++i)
      mod.files["d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin"] =
          bytes_of(200 + static_cast<std::size_t>(i % 50) * 97, static_cast<unsigned>(i));
    test::serve_one_server(fake, {mod}, "Few open files");
    test::Driver driver({"/bin/sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh", TAVRO_SYNC_DRIVER, "--url",
                         fake.base_url(), "--token", token, "--server", "1", "--mods", dir.path().string(),
                         "--streams", "8", "--descriptors", "0", "--flush", way});
    std::string last;
    while (auto line = driver.line(120'000)) last = *line;
    ASSERT_TRUE(driver.ended()) << "the sync hangs";
    const int status = driver.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << last;
    EXPECT_EQ(last.rfind("phase done ", 0), 0u) << last;
    std::vector<std::string> wrong;
    for (const auto& [path, bytes] : mod.files)
      if (tavro::test::read_file(dir / "@a" / path) != bytes || fs::exists(dir / "@a" / (path + ".part")))
        wrong.push_back(path);
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "files not right in place";
  }
}

TEST(SyncEngine, CancellingDuringDownloads) {
  EngineFixture f;
  Files files{{"1.pbo", bytes_of(100, 1)}, {"2.pbo", bytes_of(100, 2)}, {"3.pbo", bytes_of(100, 3)}};
  auto mod = f.serve(1, "@a", files);
  f.fake.fault("/mods/1/files/2.pbo", Fault::stalled(10));
  Result<SyncProgress> r = Error("not run");
  // One stream, whatever the moving clock shows the tuner.
  auto sync = f.start(EngineFixture::server_of({mod}), r, StreamMode{StreamMode::Kind::fixed, 1});
  fs::path part = f.mods / "@a" / "2.pbo.part";
  ASSERT_TRUE(f.pump_until_done(100 + 10)) << "1.pbo and the bytes of 2.pbo before its stall";
  f.flags.cancel = true;
  ASSERT_TRUE(sync->finish()) << "the control loop's next tick hands the cancel to the downloads";
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::cancelled);
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(r->mods[0].phase, ModPhase::queued);
  EXPECT_EQ(r->mods[0].files_done, 1u);
  EXPECT_EQ(f.fake.count("/mods/1/files/3.pbo"), 0u) << "queued jobs never start";
  LocalCache cache = read_local_cache(f.mods / "@a");
  EXPECT_EQ(cache.version, "");
  EXPECT_EQ(cache.files.size(), 1u);
  EXPECT_EQ(cache.files.count("1.pbo"), 1u);
  EXPECT_EQ(fs::file_size(part), 10u) << "the partial file stays for the next sync";
}

TEST(SyncEngine, PausingAndResumingDownloads) {
  EngineFixture f;
  Files files{{"big.pbo", bytes_of(1000, 1)}};
  auto mod = f.serve(1, "@a", files);
  f.fake.fault("/mods/1/files/big.pbo", Fault::stalled(400));
  Result<SyncProgress> r = Error("not run");
  // With as many streams as workers, the workers without a job end at once,
  // so every wait from then on is the paused download's.
  auto sync = f.start(EngineFixture::server_of({mod}), r, StreamMode{StreamMode::Kind::fixed, 10});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(f.events_lock);
    return !f.events.empty() && f.events.back().phase == SyncPhase::downloading;
  }));
  ASSERT_TRUE(f.pump_until_done(400));
  ASSERT_TRUE(f.recorded_waits().empty());
  f.flags.paused = true;
  ASSERT_TRUE(test::pump(f.clock_ms, [&] {
    std::lock_guard g(f.events_lock);
    return f.events.back().paused;
  })) << "a record shows the pause";
  // The running download drops its connection and waits for the resume.
  ASSERT_TRUE(test::pump(f.clock_ms, [&] { return f.recorded_waits().size() >= 2; }));
  f.fake.clear_faults();
  f.fake.release();
  f.flags.paused = false;
  ASSERT_TRUE(sync->finish());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::done);
  EXPECT_FALSE(r->paused);
  EXPECT_EQ(f.ranges("/mods/1/files/big.pbo"), (std::vector<std::string>{"", "bytes=400-"}));
  EXPECT_EQ(f.on_disk("@a", "big.pbo"), files["big.pbo"]);
}

TEST(SyncEngine, PausedBeforeAModsCheckWaitsAndCancelEndsIt) {
  EngineFixture f;
  auto mod = f.serve(1, "@a", {{"a.pbo", "x"}});
  f.flags.paused = true;
  Result<SyncProgress> r = Error("not run");
  auto sync = f.start(EngineFixture::server_of({mod}), r);
  ASSERT_TRUE(eventually([&] { return f.recorded_waits().size() >= 3; })) << "waiting at the gate";
  EXPECT_EQ(f.event_count(), 1u);
  f.flags.cancel = true;
  ASSERT_TRUE(sync->finish());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::cancelled);
  EXPECT_TRUE(r->paused);
  EXPECT_EQ(r->mods[0].phase, ModPhase::waiting);
  EXPECT_FALSE(fs::exists(f.mods / "@a" / kSyncCacheName));
}

// A mod file that is a FIFO: hashing it waits in open() until a writer comes,
// and reads nothing.
struct Fifo {
  fs::path path;
  explicit Fifo(fs::path p) : path(std::move(p)) {
    fs::remove(path);
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
  }
  // Whether something waits to read it; if so, lets it read its end.
  bool release_reader() const {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // Lets every reader go, and no new one come.
  void end() const {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

// The next mod's files are hashed while the mod before is still being
// checked. A pause that lands then holds the next mod back at its turn as
// it would in a serial pass, and its manifest, fetched with the others, is
// not asked for again.
TEST(SyncEngine, APauseHoldsBackTheModWhoseHashingStartedEarly) {
  if (ThreadBudget::files().size() == 0) GTEST_SKIP() << "one core: nothing runs ahead";
  EngineFixture f;
  auto a = f.serve(1, "@a", {{"a.pbo", ""}});
  auto b = f.serve(2, "@b", {{"b1.pbo", ""}, {"b2.pbo", bytes_of(5000, 2)}});
  auto server = EngineFixture::server_of({a, b});
  ASSERT_EQ(f.run(server)->phase, SyncPhase::done);
  Fifo fifo_a(f.mods / "@a" / "a.pbo"), fifo_b(f.mods / "@b" / "b1.pbo");
  f.events.clear();
  f.fake.clear_requests();

  Result<SyncProgress> r = Error("not run");
  std::atomic<bool> ended{false};
  auto sync = std::make_unique<test::Background>(
      [&] {
        r = f.run(server, true);
        ended = true;
      },
      [&] {
        f.flags.cancel = true;
        fifo_a.end();
        fifo_b.end();
      });
  // @a's own hash waits on its FIFO; @b's, on a helper, reaches its own.
  ASSERT_TRUE(eventually([&] { return fifo_b.release_reader(); })) << "@b was hashed ahead";
  f.flags.paused = true;
  ASSERT_TRUE(eventually([&] { return fifo_a.release_reader(); }));
  std::size_t waits = f.recorded_waits().size();
  ASSERT_TRUE(eventually([&] { return f.recorded_waits().size() >= waits + 3; })) << "waiting at @b's gate";
  {
    std::lock_guard g(f.events_lock);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back().mods[0].phase, ModPhase::done);
    for (const auto& e : f.events) {
      EXPECT_EQ(e.mods[1].phase, ModPhase::waiting) << "nothing of @b shows while paused";
      EXPECT_NE(e.current_file.value_or(""), "@b/b1.pbo");
    }
  }
  f.flags.paused = false;
  // Once resumed, @b is checked (its FIFO read again, if need be).
  ASSERT_TRUE(eventually([&] {
    fifo_b.release_reader();
    return ended.load();
  }));
  ASSERT_TRUE(sync->finish());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::done);
  EXPECT_EQ(r->mods[1].phase, ModPhase::done);
  EXPECT_EQ(f.fake.count("/mods/2/manifest"), 1u) << "the manifest fetched with the others served";
  EXPECT_EQ(read_local_cache(f.mods / "@b").files.size(), 2u);
}

// The next mod's work has started when the mod before cannot write its
// cache: the sync ends there, as a serial pass would, before the next mod
// shows or writes anything.
TEST(SyncEngine, ACacheThatCannotBeWrittenEndsTheSyncBeforeTheNextModShows) {
  EngineFixture f;
  Files a{{"a.pbo", bytes_of(3000, 1)}, {"a2.pbo", bytes_of(2000, 2)}};
  Files b{{"b1.pbo", bytes_of(4000, 3)}, {"b2.pbo", bytes_of(5000, 4)}, {"b3.pbo", bytes_of(100, 5)}};
  auto server = EngineFixture::server_of({f.serve(1, "@a", a), f.serve(2, "@b", b)});
  ASSERT_EQ(f.run(server)->phase, SyncPhase::done);
  fs::remove(f.mods / "@b" / kSyncCacheName);
  fs::create_directory(f.mods / "@a" / ".tavro-sync.json.tmp");  // the cache's temporary file cannot be made
  f.events.clear();

  auto r = f.run(server, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, SyncPhase::failed);
  EXPECT_TRUE(r->error) << "the write's error ends the sync";
  EXPECT_EQ(r->mods[1].phase, ModPhase::waiting);
  for (const auto& e : f.events) {
    EXPECT_NE(e.phase, SyncPhase::downloading);
    EXPECT_EQ(e.mods[1].phase, ModPhase::waiting);
    EXPECT_FALSE(e.current_file.value_or("").starts_with("@b/"));
  }
  EXPECT_FALSE(fs::exists(f.mods / "@b" / kSyncCacheName));
}

// A file list as long as that of a mod of 800,000 files is read whole, and
// its mod synced: here two files and white space.
TEST(SyncEngine, AFileListOfAHundredMegabytesIsRead) {
  EngineFixture f;
  auto mod = f.serve(1, "@a", {{"a.pbo", bytes_of(300, 1)}, {"b/c.pbo", bytes_of(200, 2)}});
  Fault padded;
  padded.padded_to = 100ull << 20;
  f.fake.fault("/mods/1/manifest", padded);
  auto r = f.run(EngineFixture::server_of({mod}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->phase, SyncPhase::done) << r->mods[0].error.value_or("");
  EXPECT_EQ(r->mods[0].files_done, 2u);
  EXPECT_EQ(f.on_disk("@a", "b/c.pbo"), bytes_of(200, 2));
}

// Ticks the control loop along the sync's clock, one tick a step, until a
// record shows `streams`; the clock then stands still, so no further window
// ends.
bool tick_until_streams(EngineFixture& f, std::uint64_t streams) {
  auto shown = [&] {
    std::lock_guard g(f.events_lock);
    return !f.events.empty() && f.events.back().streams == streams;
  };
  for (int step = 0; step < 40 && !shown(); ++step) {
    std::size_t seen = f.event_count();
    f.clock_ms += 200;
    if (!eventually([&] { return f.event_count() > seen; })) return false;
  }
  return shown();
}

// A window of the sync's clock in which every stream was busy takes the
// count one step up: from a learned count of one to two, and from where a
// sync with no count starts, eight, to ten. The count measured is the one
// the next sync starts from, however long the downloads take to end.
TEST(SyncEngine, ABusyWindowTakesTheCountOneStepUp) {
  struct Case {
    const char* name;
    StreamMode mode;
    std::size_t first, next;
  };
  const Case cases[] = {
      {"a learned count of one", {StreamMode::Kind::learned, 1}, 1, 2},
      {"no count to start from", {}, 8, 10},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    Files files;
    for (int i = 0; i < 12; ++i) files.emplace(std::to_string(i) + ".pbo", bytes_of(100, i + 1));
    auto mod = f.serve(1, "@a", files);
    f.fake.fault("/mods/1/files/*", Fault::stalled(50));
    Result<SyncProgress> r = Error("not run");
    auto sync = f.start(EngineFixture::server_of({mod}), r, c.mode);
    ASSERT_TRUE(eventually([&] { return f.fake.count("/mods/1/files/*") == c.first; })) << c.name;
    EXPECT_EQ(f.fake.count("/mods/1/files/*"), c.first) << c.name << ": no more streams at first";
    ASSERT_TRUE(tick_until_streams(f, c.next)) << c.name;
    ASSERT_TRUE(eventually([&] { return f.fake.count("/mods/1/files/*") == c.next; })) << c.name;
    f.fake.clear_faults();
    f.fake.release();
    ASSERT_TRUE(sync->finish_with_the_clock_held()) << c.name;
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->phase, SyncPhase::done) << c.name;
    EXPECT_EQ(r->streams, c.next) << c.name;
    EXPECT_EQ(r->streams_learned, c.first) << c.name << ": the count measured";
  }
}

}  // namespace
}  // namespace tavro::sync
