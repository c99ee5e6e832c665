/*
 * Runs the server_status command against a fake community and real folders in a test directory. A
 * test puts mods on disk with or without a sync cache, lists them on a server, adds faults where
 * needed and then compares the reply. Several tests also count the requests the fake received,
 * since a check that asks for less than expected, or more, can still give the right status.
 */
#include "launcher/sync/server_status.h"

#include <gtest/gtest.h>

#include "launcher/service/rest.h"
#include "launcher/sync/compare.h"
#include "launcher/sync/sync_fixture.h"

namespace tavro::sync {
namespace {

using test::bytes_of;
using tavro::test::Fault;
using Files = std::map<std::string, std::string>;

// A signed-in app whose settings point at a mods and a game folder; with `with_folders` false both
// settings are left unset. The executable itself is not created, as the command uses just its
// parent folder.
struct StatusFixture : test::AppFixture {
  fs::path mods = dir / "mods";
  fs::path game = dir / "game";
  explicit StatusFixture(bool with_folders = true) {
    if (!with_folders) return;
    Status saved = t.state->change_settings([&](core::Settings& s) {
      s.mods_dir = mods.string();
      s.arma_exe = (game / "arma3_x64.exe").string();
    });
    EXPECT_TRUE(saved.ok());
  }

  // Writes the mod's files below the mods folder and a sync cache that
  // proves them for `version`.
  void synced(const std::string& folder, const Files& files, const std::string& version = "1") {
    test::write_files(mods / folder, {files.begin(), files.end()});
    std::vector<std::pair<std::string, std::string>> list(files.begin(), files.end());
    std::atomic<bool> never{false};
    // A normal compare yields the cache entries for the files just written. They must be on disk
    // first, and a file changed after this call no longer matches its cache.
    auto plan = compare_files(mods, test::manifest_of(folder, list, version), CompareMode::normal, false, never,
                              nullptr);
    ASSERT_TRUE(write_sync_cache(mods / folder / kSyncCacheName, version, plan->cache).ok());
  }
  ServerStatus status(std::int64_t id) {
    // EXPECT and an empty status instead of ASSERT, which returns without a value and so can't be
    // used in a function that returns one.
    auto r = server_status(*t.state, id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : ServerStatus{};
  }
};

// One server with a mod for each outcome. Mods 1 to 4 differ in what is on disk, 5 fails its
// manifest request, and 6 and 7 are not downloadable.
TEST(ServerStatus, EachModAndDlc) {
  StatusFixture f;
  Files a{{"a.pbo", bytes_of(100, 1)}}, b{{"b1.pbo", bytes_of(10, 2)}, {"b2.pbo", bytes_of(20, 3)}},
      c{{"c1.pbo", bytes_of(30, 4)}, {"c2.pbo", bytes_of(40, 5)}}, d{{"d1.pbo", bytes_of(5, 6)}, {"d2.pbo", "xy"}};
  f.synced("@a", a);
  f.synced("@c", c);
  // Written after the cache, so c2.pbo alone is out of date: one file, counted with the 40 bytes
  // the manifest gives and not the 7 now on disk.
  f.dir.write("mods/@c/c2.pbo", "shorter");
  // Complete on disk but without a cache. The status does not hash, so both files count as to be
  // fetched: 5 + 2 = 7 bytes.
  test::write_files(f.mods / "@d", {d.begin(), d.end()});
  // Mod 6 is found through the workshop folder; mod 7 has a folder nowhere and becomes "workshop".
  fs::create_directories(f.dir / "workshop" / "@f");
  auto& server = f.add_server(3, {f.serve(1, "@a", a), f.serve(2, "@b", b), f.serve(3, "@c", c),
                                  f.serve(4, "@d", d), f.serve(5, "@e", {{"e", "e"}}),
                                  service::ServerMod{6, "F", "@f", 0, false, std::nullopt, std::nullopt},
                                  service::ServerMod{7, "G", "@g", 0, false, std::nullopt, std::nullopt}});
  f.fake.fault("/mods/5/manifest", Fault::reply(500, "down for maintenance", "text/plain"));
  server.creator_dlcs = {{"gm", "Global Mobilization", 1042220}, {"vn", "S.O.G.", std::nullopt},
                         {"csla", "CSLA", std::nullopt}, {"gm;x", "Unsafe", std::nullopt}};
  // Of the four DLCs just gm has a directory. There is nothing at vn, csla is a plain file, and no
  // folder is called gm;x, so these three give false and not null.
  fs::create_directories(f.game / "gm");
  f.dir.write("game/csla", "a file, not a folder");
  f.workshop = {f.dir / "workshop"};

  ServerStatus st = f.status(3);
  EXPECT_EQ(st.server_id, 3);
  struct Want {
    std::string status;
    std::uint64_t files, bytes;
    std::optional<fs::path> path;
    std::optional<std::string> error;
  };
  const Want want[] = {
      {"ok", 0, 0, f.mods / "@a", std::nullopt},
      {"missing", 2, 30, f.mods / "@b", std::nullopt},
      {"update", 1, 40, f.mods / "@c", std::nullopt},
      {"update", 2, 7, f.mods / "@d", std::nullopt},
      {"error", 0, 0, std::nullopt, "loading the mod's file list failed: HTTP 500 down for maintenance"},
      {"ok", 0, 0, f.dir / "workshop" / "@f", std::nullopt},
      {"workshop", 0, 0, std::nullopt, std::nullopt},
  };
  // ASSERT, because the loop below indexes seven entries and must not run on a shorter list.
  ASSERT_EQ(st.mods.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(st.mods[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(st.mods[i].status, want[i].status);
    EXPECT_EQ(st.mods[i].files, want[i].files);
    EXPECT_EQ(st.mods[i].bytes, want[i].bytes);
    EXPECT_EQ(st.mods[i].path, want[i].path ? std::optional(want[i].path->string()) : std::nullopt);
    EXPECT_EQ(st.mods[i].error, want[i].error);
  }
  std::vector<std::optional<bool>> installed;
  for (const auto& d : st.dlcs) installed.push_back(d.installed);
  EXPECT_EQ(installed, (std::vector<std::optional<bool>>{true, false, false, false}));
  EXPECT_EQ(*json::to_compact(st.dlcs[0]),
            R"({"folder":"gm","name":"Global Mobilization","app_id":1042220,"installed":true})");
  EXPECT_EQ(f.fake.count("/mods/1/manifest"), 0u) << "a mod its cache proves needs no request";
  EXPECT_FALSE(fs::exists(f.mods / "@d" / kSyncCacheName)) << "nothing is written";
}

// The same folder is checked under both settings. With removal on, the cache that proves a.pbo is
// no longer enough for "ok", since stray.txt would be deleted.
TEST(ServerStatus, RemovingUnknownFilesMakesAStrayFileAnUpdate) {
  StatusFixture f;
  Files a{{"a.pbo", bytes_of(100, 1)}};
  f.synced("@a", a);
  f.dir.write("mods/@a/stray.txt", "x");
  f.add_server(3, {f.serve(1, "@a", a)});
  EXPECT_EQ(f.status(3).mods[0].status, "ok");
  ASSERT_TRUE(f.t.state->change_settings([](core::Settings& s) { s.remove_unknown_files = true; }).ok());
  ModStatus m = f.status(3).mods[0];
  EXPECT_EQ(m.status, "update");
  // Nothing is to be downloaded, so the counts stay 0 although the status is "update".
  EXPECT_EQ(m.files, 0u);
  EXPECT_EQ(m.bytes, 0u);
}

// The status reads the folders as the sync treats them: a nested mod's
// files are not the outer mod's unknown files, and two mods in one folder
// are an error.
TEST(ServerStatus, NestedAndSharedModFolders) {
  // Mods 1 and 2 are nested, which is allowed; 3 and 4 both claim @x, which is not. With removal
  // on, a mistake about the nesting would show as an "update" of @outer.
  StatusFixture f;
  ASSERT_TRUE(f.t.state->change_settings([](core::Settings& s) { s.remove_unknown_files = true; }).ok());
  Files outer{{"a.pbo", bytes_of(100, 1)}}, inner{{"b.pbo", bytes_of(80, 2)}};
  f.synced("@outer", outer);
  f.synced("@outer/@inner", inner);
  f.add_server(3, {f.serve(1, "@outer", outer), f.serve(2, "@outer/@inner", inner), f.serve(3, "@x", {{"x", "x"}}),
                   f.serve(4, "@x", {{"y", "y"}})});
  ServerStatus st = f.status(3);
  ASSERT_EQ(st.mods.size(), 4u);
  EXPECT_EQ(st.mods[0].status, "ok");
  EXPECT_EQ(st.mods[1].status, "ok");
  EXPECT_EQ(st.mods[2].status, "error");
  EXPECT_EQ(st.mods[2].error,
            "the folder @x also holds the mod \"Mod @x\" of this server; each mod needs a folder of its own");
  EXPECT_EQ(st.mods[3].status, "error");
  // The clash is found from the listing alone, before either manifest is asked for.
  EXPECT_EQ(f.fake.count("/mods/3/manifest") + f.fake.count("/mods/4/manifest"), 0u);
}

// No mods folder means no check runs, so the downloadable mod is "unknown" and no request below
// /mods is made. The other mod still gets its usual answer, and the DLC stays null for want of a
// game folder.
TEST(ServerStatus, WithoutAModsFolderOrGameDownloadableModsAreUnknown) {
  StatusFixture f(false);
  auto& server = f.add_server(3, {f.serve(1, "@a", {{"a", "a"}}),
                                  service::ServerMod{6, "F", "@f", 0, false, std::nullopt, std::nullopt}});
  server.creator_dlcs = {{"gm", "GM", std::nullopt}};
  ServerStatus st = f.status(3);
  EXPECT_EQ(st.mods[0].status, "unknown");
  EXPECT_EQ(st.mods[1].status, "workshop");
  EXPECT_EQ(st.dlcs[0].installed, std::nullopt);
  EXPECT_EQ(f.fake.count("/mods/*"), 0u);
}

// Outcomes are kept by id, so both listings share one. The first entry takes it and shows
// "missing"; the second finds none left.
TEST(ServerStatus, ARepeatedModIdIsReportedOnce) {
  StatusFixture f;
  auto mod = f.serve(1, "@a", {{"a", "a"}});
  f.add_server(3, {mod, mod});
  ServerStatus st = f.status(3);
  EXPECT_EQ(st.mods[0].status, "missing");
  EXPECT_EQ(st.mods[1].status, "unknown");
}

// Mod 1 could be reported, but the 401 for mod 2 outweighs it: the command fails and the stored
// token is removed.
TEST(ServerStatus, ARefusedSignInFailsTheWholeCommand) {
  StatusFixture f;
  f.add_server(3, {f.serve(1, "@a", {{"a", "a"}}), f.serve(2, "@b", {{"b", "b"}})});
  f.fake.fault("/mods/2/manifest", Fault::reply(401));
  auto r = server_status(*f.t.state, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, "unauthorized");
  EXPECT_EQ(f.t.tokens->removed, (std::vector<std::string>{f.fake.base_url()}));

  // Server 77 isn't listed either, yet the missing sign-in is reported, because it is looked at
  // before the list.
  auto unlisted = server_status(*f.t.state, 77);
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().kind, "unauthorized") << "signed out now";
}

TEST(ServerStatus, AServerNoLongerListed) {
  StatusFixture f;
  auto r = server_status(*f.t.state, 77);
  ASSERT_FALSE(r.ok());
  // Kind "error", so a server that has gone from the list is not mistaken for a lost sign-in.
  EXPECT_EQ(r.error(), (core::UiError{"error", "that server is no longer listed"}));
}

// A mod check that got no reply has seen the community gone: the server list
// kept for a few seconds is dropped, so the next look at it asks the community
// (and fails) instead of saying it is there. An error answer is a reply.
TEST(ServerStatus, AModCheckWithoutReplyDropsTheKeptServerList) {
  struct Case {
    const char* name;
    bool reachable;
    int lists_after;
  };
  for (const Case& c : {Case{"no reply", false, 2}, Case{"an error answer", true, 1}}) {
    SCOPED_TRACE(c.name);
    StatusFixture f;
    f.add_server(3, {f.serve(1, "@a", {{"a", "a"}})});
    int lists = 0;
    f.change_deps([&](core::AppDeps& d) {
      d.get_servers = [&](const service::ApiClient&) {
        ++lists;
        return Result<service::ServersResp>(f.servers);
      };
    });
    std::string address = f.fake.base_url();
    if (!c.reachable) {
      // Takes a port that was in use a moment ago: the fake community is destroyed at the end of
      // the inner block, so a connection there finds nobody listening.
      int port;
      { tavro::test::FakeCommunity gone; port = gone.port(); }
      address = "http://127.0.0.1:" + std::to_string(port);
      // The token is stored by address; without one for the new address the command would fail as
      // signed out before any mod check.
      f.t.tokens->tokens[address] = f.token;
      ASSERT_TRUE(f.t.state->change_settings([&](core::Settings& s) { s.base_url = address; }).ok());
    } else {
      f.fake.fault("/mods/1/manifest", Fault::reply(500));
    }
    ServerStatus st = f.status(3);
    ASSERT_EQ(st.mods.size(), 1u);
    EXPECT_EQ(st.mods[0].status, "error");
    EXPECT_EQ(service::says_unreached(st.mods[0].error.value_or(""), address), !c.reachable)
        << st.mods[0].error.value_or("");
    auto api = core::signed_in_api(*f.t.state);
    ASSERT_TRUE(api.ok());
    (void)f.t.state->fetch_servers(*api, std::chrono::seconds(10));
    // The status itself loads the list once. If that list was kept, the fetch above uses it and
    // the count stays 1; if it was dropped, the fetch asks again and makes it 2.
    EXPECT_EQ(lists, c.lists_after);
  }
}

// Another server's mod lying inside this one's folder, whose sync was cut
// short (no sync cache proves it yet), holds no file to remove: the status
// agrees with what a sync with "remove unknown files" on would do.
TEST(ServerStatus, AnotherServersModInsideHoldsNoUnknownFile) {
  StatusFixture f;
  ASSERT_TRUE(f.t.state->change_settings([](core::Settings& s) { s.remove_unknown_files = true; }).ok());
  Files outer{{"a.pbo", bytes_of(100, 1)}};
  f.synced("@outer", outer);
  test::write_files(f.mods / "@outer/@inner", {{"b.pbo", "half of b"}});
  f.add_server(1, {f.serve(1, "@outer", outer)});
  // The inner mod belongs to server 2, so the check of server 1 learns of its folder from the
  // folders listed across servers. Without that, b.pbo would count as unknown and make @outer an
  // "update".
  f.add_server(2, {service::ServerMod{2, "Inner", "@outer/@inner", 0, true, std::nullopt, std::string("1")}});
  ServerStatus st = f.status(1);
  ASSERT_EQ(st.mods.size(), 1u);
  EXPECT_EQ(st.mods[0].status, "ok");
}

}  // namespace
}  // namespace tavro::sync
