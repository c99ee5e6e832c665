/*
 * Drives the wired hooks and commands against a fixture server: status and hook before anything is
 * downloaded, then a sync, then the speed test.
 */
#include "launcher/sync/commands.h"

#include <gtest/gtest.h>

#include "launcher/core/local_commands.h"
#include "launcher/core/sync_job.h"
#include "launcher/sync/sync_fixture.h"

namespace tavro::sync {
namespace {

// The sync's commands, wired as the launcher wires them, answer through the
// command table.
TEST(SyncCommands, AnswerThroughTheTable) {
  test::AppFixture f;
  core::CommandTable table;
  core::StartupHooks hooks;
  core::register_local_commands(table);
  wire_sync(hooks, table);
  // wire_sync only fills `hooks`, so both functions are copied into the state's deps, where the
  // calls below reach them.
  f.change_deps([&](core::AppDeps& d) {
    d.sync_thread_main = hooks.deps.sync_thread_main;
    d.mod_status = hooks.deps.mod_status;
  });
  ASSERT_TRUE(f.t.state->change_settings([&](core::Settings& s) { s.mods_dir = (f.dir / "mods").string(); }).ok());
  // One file of five bytes ("alpha"): hence "files":1 and "bytes":5 below.
  f.add_server(3, {f.serve(1, "@a", {{"a.pbo", "alpha"}})});

  auto [ok, status] = core::test::call(table, *f.t.state, "server_status", R"({"serverId":3})");
  ASSERT_TRUE(ok) << status;
  EXPECT_NE(status.find(R"("status":"missing","files":1,"bytes":5)"), std::string::npos) << status;

  core::SyncContext context{f.dir / "mods", {}, false};
  auto hook = f.t.state->deps().mod_status(f.api, context, f.servers.servers[0].mods[0]);
  ASSERT_TRUE(hook.ok());
  EXPECT_EQ(*hook, "missing");

  auto [started, reply] = core::test::call(table, *f.t.state, "start_sync", R"({"serverId":3,"verify":false})");
  ASSERT_TRUE(started) << reply;
  // start_sync's reply does not mean the sync is over, so the file is read only once the last
  // event is "sync-finished".
  ASSERT_TRUE(test::eventually([&] {
    auto names = f.event_names();
    return !names.empty() && names.back() == "sync-finished";
  }));
  EXPECT_EQ(tavro::test::read_file(f.dir / "mods" / "@a" / "a.pbo"), "alpha");
  // The state may still count as syncing when that event arrives, so this is awaited separately.
  ASSERT_TRUE(test::eventually([&] { return !f.t.state->syncing(); }));

  auto [measured, result] = core::test::call(table, *f.t.state, "speed_test");
  ASSERT_TRUE(measured) << result;
  // Having no files is an ok result with its own kind, not an error.
  EXPECT_EQ(result, R"({"kind":"no_files"})");
}

}  // namespace
}  // namespace tavro::sync
