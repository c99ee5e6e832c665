// The update commands against the fake community over real sockets, with
// the Windows build's rules and a launcher executable in a temp folder.
#include "launcher/update/install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "launcher/core/app_state.h"
#include "launcher/core/test_state.h"
#include "launcher/service/command_fixture.h"
#include "launcher/service/http_client.h"
#include "launcher/service/test_server.h"
#include "launcher/update/test_signer.h"
#include "tests/support/fake_service/release_routes.h"
#include "tests/support/temp_dir.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::test::Community;
using service::test::ui_error;
using tavro::test::Fault;
using tavro::test::read_file;
using tavro::test::ReleaseFile;
using tavro::test::ServedRelease;
using tavro::test::serve_release;
using tavro::test::sha256_hex;

constexpr const char* kExe = "tavro-launcher.exe";
// Path of the served file below the community's address; faults aimed at it hit the download and
// leave the info request alone.
const std::string kRoute = "/releases/1.2.0/tavro-launcher.exe";

// A new build a little over two download chunks long.
std::string new_build() {
  // The text starts with the two bytes of the Windows magic, so the build passes the last download
  // check. It grows to 2 * 262144 + 1000 = 525288 bytes, which takes at least three reads with the
  // download buffer.
  std::string b = "MZ new build ";
  while (b.size() < 2 * kDownloadChunk + 1000) b += static_cast<char>('a' + b.size() % 26);
  // The filler letter follows from the length so far: the 13 bytes of the opening text make the
  // first one 'n'.
  return b;
}

// A community, a launcher executable and the update commands wired to both.
struct Launcher {
  // Members are built in this order, and it matters: `exe` is written into `dir`, and the
  // constructor's deps() needs `signer` and `exe` ready.
  Community c;
  tavro::test::TempDir dir;
  fs::path exe = dir.write(kExe, "MZ current build");
  test::ReleaseSigner signer;
  std::string build = new_build();
  std::vector<fs::path> started;
  core::test::LogCapture log;

  // Starts from the defaults, so file operations are the real ones on the temp folder. The two
  // lambdas hold `this`, so the Launcher must stay where it is for as long as the commands can be
  // called.
  UpdateDeps deps() {
    UpdateDeps d;
    d.platform = windows_platform();
    d.release_key = signer.public_key();
    d.own_exe_path = [this] { return Result<fs::path>(exe); };
    // Records the path instead of starting a process, and reports success.
    d.start_launcher = [this](const fs::path& p) -> Status {
      started.push_back(p);
      return {};
    };
    return d;
  }
  // Registering again replaces the earlier command bodies, so a test can change the dependencies
  // after the constructor has wired the plain ones.
  void use(UpdateDeps d) { register_update_commands(c.table, std::move(d)); }

  Launcher() {
    ::chmod(exe.c_str(), 0750);
    // The mode set above, 0750, differs from both the 0755 fallback and the 0600 the update file
    // is opened with, so a test can tell that it was copied from the running build.
    use(deps());
  }

  // The community serves `bytes` as the release file of `served_version`,
  // signed for `signed_version` and `signed_bytes`.
  ReleaseFile release_file(const std::string& served_version, const std::string& bytes,
                           const std::string& signed_version, const std::string& signed_bytes) {
    // Served and signed values come in separately so that a test can make just one of them
    // disagree. The signed text binds the file name, the version and the digest together.
    return ReleaseFile{"installer", kExe, served_version, bytes,
                       signer.text(kExe, signed_version, sha256_hex(signed_bytes)), kRoute, std::nullopt};
  }
  // The release itself stays at 1.2.0 whatever version the file claims, so a version mismatch in a
  // test lies in the file entry alone.
  void serve(ReleaseFile file) { serve_release(c.fake, ServedRelease{"1.2.0", "/download", {std::move(file)}}); }
  void serve_good() { serve(release_file("1.2.0", build, "1.2.0", build)); }

  std::vector<std::string> progress() {
    std::vector<std::string> out;
    // Other events the app recorded are dropped, not kept for a later call.
    for (auto& [event, payload] : c.t.app->take())
      if (event == "update-progress") out.push_back(payload);
    return out;
  }
  // The state each failed installation must leave: the old bytes in place, neither an update file
  // nor a set-aside old one, nothing started and no exit asked for. `what` names the table row in
  // a failure.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(read_file(exe), "MZ current build") << what;
    EXPECT_FALSE(fs::exists(update_file_of(exe))) << what;
    EXPECT_FALSE(fs::exists(old_file_of(exe))) << what;
    EXPECT_TRUE(started.empty()) << what;
    EXPECT_TRUE(c.t.app->exits.empty()) << what;
  }
};

// Launcher is a plain struct, so the table-driven tests can also build a new one for each row.
struct Update : ::testing::Test, Launcher {};

// ---- check_update ----

TEST_F(Update, CheckOffersASignedNewerReleaseWithoutTheSignIn) {
  serve_good();
  auto [ok, reply] = c.call("check_update");
  ASSERT_TRUE(ok) << reply.dump();
  // The url is the release's download page on the community, not the route of the file itself.
  EXPECT_EQ(reply, (json::Out{{"version", "1.2.0"}, {"url", c.address + "/download"}, {"auto", true}}));
  EXPECT_FALSE(c.fake.last("/info")->has_header("Authorization")) << "the check sends no token";
  EXPECT_EQ(log.since_mark(), "") << "nothing is logged";

  UpdateDeps keyless = deps();
  // A key of blanks is trimmed to nothing and counts as no key. The offer remains, with "auto"
  // off.
  keyless.release_key = " \n";
  use(keyless);
  EXPECT_EQ(c.call("check_update").second["auto"], false) << "a launcher without a release key never installs";
  use(real_update_deps());
  EXPECT_EQ(c.call("check_update"), std::make_pair(true, json::Out(nullptr))) << "no file of it fits the Linux build";
}

TEST_F(Update, CheckWithoutARelease) {
  EXPECT_EQ(c.call("check_update"), std::make_pair(true, json::Out(nullptr)));
  // The file entry has nothing but a kind, which spoils the release but not the info around it, so
  // the reply is null instead of an error.
  c.fake.set_body("/info", R"({"name":"C","enabled":false,"api_version":1,"launcher":{"version":"2.0.0","files":[{"kind":"k"}]}})");
  EXPECT_EQ(c.call("check_update"), std::make_pair(true, json::Out(nullptr))) << "an invalid release is none";
  // With no files listed there is nothing to install, yet the version alone is enough for an
  // offer.
  c.fake.set_body("/info", R"({"name":"C","enabled":false,"api_version":1,"launcher":{"version":"2.0.0"}})");
  EXPECT_EQ(c.call("check_update").second["version"], "2.0.0") << "a turned-off community still offers its release";
}

TEST_F(Update, CheckFailures) {
  // The request carries no token, so a 401 says nothing about the stored sign-in, and it must not
  // be removed.
  c.fake.fault("/info", Fault::reply(401));
  EXPECT_EQ(c.call("check_update"), std::make_pair(false, ui_error("unauthorized", core::kUnauthorizedText)));
  EXPECT_EQ(c.t.tokens->tokens.at(c.address), "tok") << "the sign-in stays";
  EXPECT_TRUE(c.t.tokens->removed.empty());

  // The service's own error text is appended to the status in the message.
  c.fake.fault("/info", Fault::reply(500, R"({"error":"down for maintenance"})"));
  EXPECT_EQ(c.call("check_update"),
            std::make_pair(false, ui_error("error", "loading the community info failed: HTTP 500 down for maintenance")));

  // Rebuilt without a community, the command fails at require_community, ahead of any request.
  c.rebuild({});
  EXPECT_EQ(c.call("check_update"), std::make_pair(false, ui_error("setup", "choose your community first")));
}

// ---- install_update ----

TEST_F(Update, InstallsStartsTheNewBuildAndEnds) {
  // Served with a v and signed without one, so this also covers the prefix being stripped before
  // the versions are compared.
  serve(release_file("v1.2.0", build, "1.2.0", build));
  auto [ok, reply] = c.call("install_update");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_TRUE(reply.is_null());

  EXPECT_EQ(read_file(exe), build);
  // The replaced build is kept beside the new one under its old-file name.
  EXPECT_EQ(read_file(old_file_of(exe)), "MZ current build");
  EXPECT_FALSE(fs::exists(update_file_of(exe)));
  struct stat st;
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "as executable as the build it replaces";
  EXPECT_EQ(started, std::vector<fs::path>{exe});
  // The app is a recording stand-alone one, so the exit is noted and the test process goes on.
  EXPECT_EQ(c.t.app->exits, std::vector<int>{0});

  auto sent = c.fake.last(kRoute);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->has_header("Authorization")) << "the download carries no token";

  // One event per chunk read, counting up to the whole file.
  auto events = progress();
  // 525288 bytes through a buffer of 262144 need at least three reads; the network may split them
  // further, so the exact count isn't fixed.
  ASSERT_GE(events.size(), 3u);
  std::uint64_t before = 0;
  for (const auto& e : events) {
    auto p = json::from_text<UpdateProgress>(e);
    ASSERT_TRUE(p.ok()) << e;
    EXPECT_GT(p->done, before) << e;
    EXPECT_EQ(p->total, build.size()) << e;
    // Compares the raw text as well, which pins the field names, their order and the compact form
    // that the receiver sees.
    EXPECT_EQ(e, R"({"done":)" + std::to_string(p->done) + R"(,"total":)" + std::to_string(build.size()) + "}");
    before = p->done;
  }
  EXPECT_EQ(before, build.size());
  // The log shows the version as the community served it, with its v.
  EXPECT_NE(log.since_mark().find("INFO  updating the launcher to v1.2.0\n"), std::string::npos) << log.since_mark();
  EXPECT_EQ(log.since_mark().find("ERROR"), std::string::npos) << log.since_mark();
}

// A link planted where the update is downloaded is removed, never written
// through.
TEST_F(Update, AnUpdateFileThatIsALinkIsNeverWrittenThrough) {
  serve_good();
  fs::path outside = dir.write("outside", "the player's own file");
  // The link sits exactly where the download will be opened; following it would truncate the file
  // outside.
  fs::create_symlink(outside, update_file_of(exe));
  auto [ok, reply] = c.call("install_update");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(read_file(outside), "the player's own file");
  EXPECT_EQ(read_file(exe), build);
  // read_file follows links, so equal contents alone wouldn't show that a real file, not the link,
  // was moved into place.
  EXPECT_FALSE(fs::is_symlink(exe));
}

TEST_F(Update, RefusalsBeforeAnyDownload) {
  struct Case {
    std::string name;
    // Runs before the commands are registered, so it may change the fake community, the
    // dependencies or both.
    std::function<void(Launcher&, UpdateDeps&)> arrange;
    json::Out error;
    // Tells whether the refusal comes after the community's info was read or before any request at
    // all.
    bool info_read;
  };
  // The first four rows fail on local state without a request. The rest need the info and differ
  // in which check stops them: choosing the file, finding the own executable, the signature, or
  // the version.
  const std::vector<Case> cases = {
      {"a sync runs", [](Launcher& u, UpdateDeps&) { u.c.state().try_start_sync(std::make_shared<core::SyncControl>()); },
       ui_error("error", "wait for the mod sync to finish first"), false},
      {"no release key", [](Launcher&, UpdateDeps& d) { d.release_key = "  "; },
       ui_error("error", "this launcher can't update itself"), false},
      {"the Linux build", [](Launcher&, UpdateDeps& d) { d.platform = this_platform(); },
       ui_error("error", "this launcher can't update itself"), false},
      {"no community", [](Launcher& u, UpdateDeps&) { u.c.rebuild({}); },
       ui_error("setup", "choose your community first"), false},
      {"no release", [](Launcher&, UpdateDeps&) {}, ui_error("error", "the community doesn't serve a signed launcher"), true},
      {"no signature",
       [](Launcher& u, UpdateDeps&) {
         auto f = u.release_file("1.2.0", u.build, "1.2.0", u.build);
         // Without a signature the file isn't chosen at all, so the message is about the
         // community's offer and not about a bad signature.
         f.signature.reset();
         u.serve(f);
       },
       ui_error("error", "the community doesn't serve a signed launcher"), true},
      {"a file at a full address",
       [](Launcher& u, UpdateDeps&) {
         auto f = u.release_file("1.2.0", u.build, "1.2.0", u.build);
         // The download address is the community's base address with the file's url appended, so a
         // full address here isn't installable.
         f.url = "https://elsewhere.example/tavro-launcher.exe";
         u.serve(f);
       },
       ui_error("error", "the community doesn't serve a signed launcher"), true},
      {"signed with another key",
       [](Launcher& u, UpdateDeps& d) {
         u.serve_good();
         // A second signer has a key of its own, so the signature is well formed but doesn't
         // verify.
         d.release_key = test::ReleaseSigner().public_key();
       },
       ui_error("error", "the update isn't signed with Tavro's release key"), true},
      {"a signature for another file",
       [](Launcher& u, UpdateDeps&) {
         auto f = u.release_file("1.2.0", u.build, "1.2.0", u.build);
         // Key, version and digest are all right here; the file name in the signature is the one
         // thing that differs.
         f.signature = u.signer.text("tavro-launcher-setup.exe", "1.2.0", sha256_hex(u.build));
         u.serve(f);
       },
       ui_error("error", "not a signature for tavro-launcher.exe"), true},
      {"another version served", [](Launcher& u, UpdateDeps&) { u.serve(u.release_file("1.2.1", u.build, "1.2.0", u.build)); },
       ui_error("error", "the signature is for version 1.2.0 but the community serves 1.2.1"), true},
      {"a capital V", [](Launcher& u, UpdateDeps&) { u.serve(u.release_file("V1.2.0", u.build, "1.2.0", u.build)); },
       ui_error("error", "the signature is for version 1.2.0 but the community serves V1.2.0"), true},
      {"a blank", [](Launcher& u, UpdateDeps&) { u.serve(u.release_file("1.2.0 ", u.build, "1.2.0", u.build)); },
       ui_error("error", "the signature is for version 1.2.0 but the community serves 1.2.0 "), true},
      {"the running version", [](Launcher& u, UpdateDeps&) { u.serve(u.release_file("1.0.0", u.build, "1.0.0", u.build)); },
       ui_error("error", "version 1.0.0 isn't newer than this launcher (1.0.0)"), true},
      {"a pre-release of it",
       [](Launcher& u, UpdateDeps&) { u.serve(u.release_file("1.0.0-rc.1", u.build, "1.0.0-rc.1", u.build)); },
       ui_error("error", "version 1.0.0-rc.1 isn't newer than this launcher (1.0.0)"), true},
      {"no own file",
       [](Launcher& u, UpdateDeps& d) {
         u.serve_good();
         // The own path is looked up after the file is chosen, so the info has been read by then.
         // The cause is joined to the message with a colon.
         d.own_exe_path = [] { return Result<fs::path>(Error("finding the launcher's own file").caused_by("gone")); };
       },
       ui_error("error", "finding the launcher's own file: gone"), true},
  };
  for (const auto& c : cases) {
    // A new launcher per row, so neither a running sync nor a removed community carries over to
    // the next.
    Launcher u;
    UpdateDeps d = u.deps();
    // The order counts: `use` takes a copy of `d`, so a change made after it wouldn't reach the
    // commands.
    c.arrange(u, d);
    u.use(d);
    EXPECT_EQ(u.c.call("install_update"), std::make_pair(false, c.error)) << c.name;
    EXPECT_EQ(u.c.fake.count("/info"), c.info_read ? 1u : 0u) << c.name;
    // Every refusal in this table comes before the file is requested, so no release route may be
    // hit.
    EXPECT_EQ(u.c.fake.count("/releases/*"), 0u) << c.name << ": nothing is downloaded";
    u.expect_untouched(c.name);
    EXPECT_EQ(u.c.t.tokens->tokens.at(u.c.address), "tok") << c.name;
  }
}

TEST_F(Update, AFileInCapitalsQualifies) {
  auto f = release_file("1.2.0", build, "1.2.0", build);
  // Served in capitals but signed in small letters. It passes because choosing the file ignores
  // case and the signature is checked against the platform's own file name, not the served one.
  f.name = "TAVRO-LAUNCHER.EXE";
  serve(f);
  EXPECT_EQ(c.call("install_update"), std::make_pair(true, json::Out(nullptr)));
  EXPECT_EQ(read_file(exe), build);
}

TEST_F(Update, DownloadFailuresLeaveTheRunningBuild) {
  struct Case {
    std::string name;
    std::function<void(Launcher&, UpdateDeps&)> arrange;
    std::string message;
  };
  // Apart from the announced size, the HTTP errors and the failing swap, these rows download the
  // whole file and fail on the checks that follow it.
  const std::vector<Case> cases = {
      {"bytes other than the signed ones",
       [](Launcher& u, UpdateDeps&) { u.serve(u.release_file("1.2.0", u.build + "!", "1.2.0", u.build)); },
       "the download doesn't match the signed SHA-256"},
      {"a byte changed on the way",
       [](Launcher& u, UpdateDeps&) {
         // The served file and its signature agree; the fault changes the body in transit, so the
         // digest is what catches it.
         u.serve_good();
         u.c.fake.fault(kRoute, Fault::corrupted());
       },
       "the download doesn't match the signed SHA-256"},
      {"a signed file that is no Windows program",
       [](Launcher& u, UpdateDeps&) {
         // Name, version and digest are signed correctly, leaving the magic as the failing check.
         // The literal is split because the E would otherwise be read as another digit of the hex
         // escape.
         std::string elf = "\x7f" "ELF" + u.build;
         u.serve(u.release_file("1.2.0", elf, "1.2.0", elf));
       },
       "the download isn't a launcher for this system"},
      {"a signed file of one byte",
       [](Launcher& u, UpdateDeps&) { u.serve(u.release_file("1.2.0", "M", "1.2.0", "M")); },
       "the file ends before its first 2 bytes"},
      {"the file isn't there", [](Launcher& u, UpdateDeps&) {
         u.serve_good();
         // The fault hits the file's route alone, so the info and signature checks pass first.
         u.c.fake.fault(kRoute, Fault::reply(404));
       },
       "the launcher update isn't available (the launcher may be turned off on this server)"},
      {"the service fails", [](Launcher& u, UpdateDeps&) {
         u.serve_good();
         u.c.fake.fault(kRoute, Fault::reply(503, R"({"error":"busy"})"));
       },
       "loading the launcher update failed: HTTP 503 busy"},
      {"more than the limit announced",
       [](Launcher& u, UpdateDeps& d) {
         u.serve_good();
         d.size_limit = 1024 * 1024;
         // One byte over the limit: 1048577 against 1048576. Serving again signs the enlarged
         // build, so size is the one thing wrong with it.
         u.build.resize(d.size_limit + 1, 'x');
         u.serve_good();
       },
       "the update is larger than 1 MB"},
      {"the swap fails",
       [](Launcher& u, UpdateDeps& d) {
         u.serve_good();
         auto real = d.files.rename;
         d.files.rename = [real, exe = u.exe](const fs::path& from, const fs::path& to) -> Status {
           // Just the rename that starts from the update file fails. Others go to the real
           // function, so whatever the swap has already moved can be put back, as expect_untouched
           // requires.
           if (from == update_file_of(exe)) return Error("Access is denied (os error 5)");
           return real(from, to);
         };
       },
       "can't replace " + exe.string() + ": Access is denied (os error 5)"},
  };
  for (const auto& c : cases) {
    Launcher u;
    UpdateDeps d = u.deps();
    c.arrange(u, d);
    u.use(d);
    auto [ok, reply] = u.c.call("install_update");
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(reply["kind"], "error") << c.name;
    // The swap's path is the fixture's own.
    std::string message = c.message;
    if (message.starts_with("can't replace ")) message = "can't replace " + u.exe.string() + ": Access is denied (os error 5)";
    EXPECT_EQ(reply["message"], message) << c.name;
    u.expect_untouched(c.name);
    // The failure must reach the log with the same text as the reply.
    EXPECT_NE(u.log.since_mark().find("ERROR " + message), std::string::npos) << c.name << ": " << u.log.since_mark();
  }
}

TEST_F(Update, ABrokenConnectionLeavesNoUpdateFile) {
  serve_good();
  // The connection ends after 262144 + 100 of 525288 bytes, so something has been written and
  // there is a file to clean up.
  c.fake.fault(kRoute, Fault::truncated(kDownloadChunk + 100));
  auto [ok, reply] = c.call("install_update");
  ASSERT_FALSE(ok);
  // What follows the prefix depends on how the HTTP library words the broken connection, so it
  // isn't compared.
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with("downloading the update: ")) << reply.dump();
  expect_untouched("broken connection");
  EXPECT_FALSE(progress().empty()) << "what came was written before the break";
}

TEST_F(Update, ASecondInstallWhileTheFirstDownloads) {
  serve_good();
  // Applies once, so a second download would run freely; the refusal below must come from the
  // running flag.
  c.fake.fault(kRoute, Fault::stalled(1000).once());
  // The first installation needs its own thread, because it blocks in the stalled download until
  // release is called.
  auto first = std::async(std::launch::async, [&] { return c.call("install_update"); });
  // The event is emitted after the chunk is written, so once it arrives the flag is set and the
  // update file exists.
  ASSERT_EQ(c.t.app->wait_for(1).size(), 1u) << "the first has written its first chunk";
  ASSERT_TRUE(fs::exists(update_file_of(exe)));

  // The second call gets as far as install_build and returns at the flag, ahead of the removal
  // that would take away the first one's file.
  EXPECT_EQ(c.call("install_update"), std::make_pair(false, ui_error("error", "an update is already running")));
  EXPECT_TRUE(fs::exists(update_file_of(exe))) << "the first one's file stays";

  // Must come before first.get(), which would otherwise wait on a download that is still held
  // back.
  c.fake.release();
  EXPECT_EQ(first.get(), std::make_pair(true, json::Out(nullptr)));
  EXPECT_EQ(read_file(exe), build);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(Update, ANewBuildThatCannotStart) {
  serve_good();
  UpdateDeps d = deps();
  // The swap has succeeded by the time this runs, so the failure concerns the start alone.
  d.start_launcher = [](const fs::path&) -> Status { return Error("Exec format error (os error 8)"); };
  use(d);
  EXPECT_EQ(c.call("install_update"),
            std::make_pair(false, ui_error("error", "updated, but couldn't start the new launcher: Exec format error (os error 8)")));
  EXPECT_EQ(read_file(exe), build) << "the installed build stays";
  // Without a running successor the old process must stay, or the player would be left with no
  // launcher.
  EXPECT_TRUE(c.t.app->exits.empty());
}

// ---- install_build against a server that announces what it likes ----

struct Announced : ::testing::Test {
  // A bare server takes the place of the fake community, so a test decides the announced length
  // and the bytes sent independently.
  service::test::TestServer server;
  tavro::test::TempDir dir;
  fs::path exe = dir.write(kExe, "MZ current build");
  test::ReleaseSigner signer;
  core::test::RecordingApp app;
  std::vector<std::string> removed;
  UpdateDeps deps;
  LauncherFile file;

  Announced() {
    deps.platform = windows_platform();
    deps.release_key = signer.public_key();
    // The real function is copied out first; the wrapper would call itself if it went through
    // `deps.files.remove`. It notes the name and still removes the file.
    auto real = deps.files.remove;
    deps.files.remove = [this, real](const fs::path& p) {
      removed.push_back(p.filename().string());
      return real(p);
    };
    // Listed with size 0 and no signature; each test signs it before installing.
    file = LauncherFile{"installer", kExe, "/f", "1.2.0", 0, "", std::nullopt};
  }
  // The digest is compared after a complete download, so tests that fail earlier may sign any
  // text.
  void sign(const std::string& bytes) { file.signature = signer.text(kExe, "1.2.0", sha256_hex(bytes)); }
  Result<SemVer> install(const std::string& base) {
    // Calls install_build directly, so neither the info request nor the start and exit steps take
    // part.
    return install_build(service::new_api_client(base, *service::HttpClient::create(), std::nullopt), file, exe, app, deps);
  }
  // Serves /f announcing `length` bytes, sending `sent` of them and closing.
  void announce(std::uint64_t length, std::size_t sent) {
    server.on("GET", "/f", [length, sent](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                               [sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // `sent` must be at least 2, as the subtraction would wrap round
                                 // below that.
                                 std::string part = "MZ" + std::string(sent - 2, 'z');
                                 sink.write(part.data(), part.size());
                                 // Returning false makes the server drop the connection, so the
                                 // client receives less than was announced.
                                 return false;
                               });
    });
  }
  // Serves `bytes` without announcing a length.
  void chunked(std::string bytes) {
    server.on("GET", "/f", [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
        if (offset < bytes.size()) {
          // Sent in pieces of at most 100000 bytes: a body of 300002 goes out as three full pieces
          // and one of 2. Once the offset reaches the end, done() closes the body properly.
          std::size_t n = std::min<std::size_t>(100000, bytes.size() - offset);
          sink.write(bytes.data() + offset, n);
        } else {
          sink.done();
        }
        return true;
      });
    });
  }
  std::vector<UpdateProgress> events() {
    std::vector<UpdateProgress> out;
    // Every event is parsed as progress, since install_build emits no other kind.
    for (auto& [e, payload] : app.take()) out.push_back(*json::from_text<UpdateProgress>(payload));
    return out;
  }
};

TEST_F(Announced, OneByteOverTheLimitFailsBeforeTheFileIsMade) {
  sign("whatever");
  // Announces 314572801 bytes but sends 100, so the refusal has to come from the header.
  announce(kUpdateSizeLimit + 1, 100);
  auto r = install(server.base_url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the update is larger than 300 MB");
  // The cleanup follows any failure of the download, even one before the file was opened.
  EXPECT_EQ(removed, std::vector<std::string>{"tavro-launcher.exe.update"}) << "its removal is tried all the same";
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(update_file_of(exe)));
}

TEST_F(Announced, ExactlyTheLimitIsTaken) {
  sign("whatever");
  // The limit itself isn't over the limit, so the expected failure is the early end and not the
  // size.
  announce(kUpdateSizeLimit, 5000);  // then the connection ends early
  auto r = install(server.base_url());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("downloading the update: ")) << r.error().to_string();
  auto seen = events();
  ASSERT_FALSE(seen.empty()) << "the download began";
  EXPECT_EQ(seen.back().total, kUpdateSizeLimit);
  EXPECT_FALSE(fs::exists(update_file_of(exe)));
}

TEST_F(Announced, WithoutALengthTheListedSizeIsTheTotal) {
  std::string bytes = "MZ" + std::string(300000, 'q');
  sign(bytes);
  chunked(bytes);
  // With neither a header nor a listed size the total is 0, so a receiver must cope with `done`
  // being greater than `total`.
  file.size = 0;
  auto r = install(server.base_url());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_file(exe), bytes);
  auto seen = events();
  ASSERT_FALSE(seen.empty());
  for (const auto& e : seen) EXPECT_EQ(e.total, 0u);
  EXPECT_EQ(seen.back().done, bytes.size());
}

TEST_F(Announced, ABodyRunningPastTheLimitStops) {
  deps.size_limit = 1024 * 1024;
  // 2 + 1048576 bytes, two more than the limit allows.
  std::string bytes = "MZ" + std::string(deps.size_limit, 'q');
  sign(bytes);
  chunked(bytes);
  // The listed 1000 passes the early check, so the running count in the loop is what has to stop
  // this body.
  file.size = 1000;  // listed smaller than it is
  auto r = install(server.base_url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the update is larger than 1 MB");
  EXPECT_FALSE(fs::exists(update_file_of(exe)));
  EXPECT_EQ(read_file(exe), "MZ current build");
  // Events follow the write, so the highest `done` shows how far the file had grown.
  for (const auto& e : events()) EXPECT_LE(e.done, deps.size_limit) << "no byte past the limit is written";
}

TEST_F(Announced, AnUnreachableCommunity) {
  sign("whatever");
  // Nothing is expected to listen on this port, so the connection is refused at once.
  const std::string dead = "http://127.0.0.1:1";
  auto r = install(dead);
  ASSERT_FALSE(r.ok());
  // message() is the outer text alone; the network's reason is kept among the causes.
  EXPECT_EQ(r.error().message(), "couldn't reach " + dead);
  EXPECT_FALSE(r.error().causes().empty());
  EXPECT_FALSE(fs::exists(update_file_of(exe)));
}

TEST_F(Announced, AnUpdateFileThatCannotBeMade) {
  std::string bytes = "MZ" + std::string(1000, 'q');
  sign(bytes);
  chunked(bytes);
  // The parent folder doesn't exist, so the server answers normally and opening the update file is
  // the step that fails.
  exe = dir / "gone" / kExe;
  auto r = install(server.base_url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "can't write " + update_file_of(exe).string());
  EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace tavro::update
