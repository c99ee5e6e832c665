// The TeamSpeak 3 installer against the fake community: digests, progress
// events, stalls and broken connections, and the run under Proton.
#include "launcher/teamspeak/installer.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/core/test_state.h"
#include "launcher/game/test_steam.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::teamspeak {
namespace {

namespace fs = std::filesystem;
using tavro::test::FakeCommunity;
using tavro::test::Fault;
using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The last segment is also the file name on disk, so target(), part() and the install test's path
// have to change with it.
constexpr const char* kRoute = "/releases/client/3.6.2/TeamSpeak3-Client-win64-3.6.2.exe";

// Gives a fixed pattern that repeats only every 251 bytes (0, 131, 11, ...). As 251 is prime and
// divides no power of two, pieces of such a size that are swapped or lost change the content and
// its digest.
std::string installer_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

TEST(ProgressEvents, OnePerMebibyteAndTheLast) {
  core::test::RecordingApp app;
  ProgressEvents events(app);
  // Nineteen calls 256 KiB apart. Every fourth reaches the 1 MiB step; the last, at 4980736, is
  // only 786432 past the event at 4194304 and sends nothing. The call after the loop passes
  // because done equals total.
  for (std::uint64_t done = 262144; done < 5000000; done += 262144) events(done, 5000000);
  events(5000000, 5000000);
  std::vector<std::string> payloads;
  for (auto& [name, payload] : app.take()) {
    EXPECT_EQ(name, "teamspeak-progress");
    payloads.push_back(payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"done":1048576,"total":5000000})",
                                                R"({"done":2097152,"total":5000000})",
                                                R"({"done":3145728,"total":5000000})",
                                                R"({"done":4194304,"total":5000000})",
                                                R"({"done":5000000,"total":5000000})"}));
  // A new object counts from 0 again. With a total of 0 the rule for the last event can't apply,
  // and 900000 is still below the step of 1048576.
  ProgressEvents undeclared(app);
  undeclared(500000, 0);
  undeclared(900000, 0);
  EXPECT_TRUE(app.take().empty()) << "under 1 MiB without a declared length: nothing";
}

struct Download : ::testing::Test {
  FakeCommunity fake;
  tavro::test::TempDir dir;
  fs::path folder = dir / "data/downloads";
  // 3145851 bytes, no multiple of the 256 KiB buffer, so at least one read comes back short. The
  // digest below is computed from this member, so it has to stay declared after it.
  std::string bytes = installer_bytes(3 * 1024 * 1024 + 123);
  std::string digest = tavro::test::sha256_hex(bytes);
  Events events;

  Download() { fake.serve_file(kRoute, bytes); }
  std::string url() const { return fake.base_url() + kRoute; }
  // An empty `expected` stands for the right digest. Events pile up over several runs, so a test
  // that looks at one run's events clears them first.
  Result<fs::path> run(std::string expected = {}, DownloadOptions options = {}) {
    return download_teamspeak(url(), expected.empty() ? digest : expected, folder,
                              [this](std::uint64_t d, std::uint64_t t) { events.emplace_back(d, t); }, options);
  }
  fs::path target() const { return folder / "TeamSpeak3-Client-win64-3.6.2.exe"; }
  fs::path part() const { return folder / "TeamSpeak3-Client-win64-3.6.2.exe.part"; }
};

TEST_F(Download, VerifiedThenReused) {
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, target()) << "the missing folder and its parents are created";
  EXPECT_EQ(tavro::test::read_file(target()), bytes);
  EXPECT_FALSE(fs::exists(part()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::uint64_t, std::uint64_t>{bytes.size(), bytes.size()}));
  // Strictly rising, because a read of 0 bytes ends the loop in fetch before progress is called.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].first, events[i - 1].first);
  EXPECT_EQ(fake.last(kRoute)->header("User-Agent"), "tavro-launcher/1.0.0");

  // Emptied so that the check after the second run shows that no body was read.
  events.clear();
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*run(upper), target()) << "the digest is compared without letter case";
  EXPECT_EQ(fake.count(kRoute), 1u) << "a verified installer is reused without a request";
  EXPECT_TRUE(events.empty());
}

TEST_F(Download, AStaleFileIsReplacedOnlyByAVerifiedOne) {
  dir.write(target().string(), "an older, different installer");
  // Spoils one reply only: the first run fails its digest, and the second gets the true bytes and
  // may replace the old file.
  fake.fault(kRoute, Fault::corrupted().once());
  auto bad = run();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "the TeamSpeak download was corrupted (checksum mismatch); try again");
  EXPECT_FALSE(fs::exists(part())) << "a download that fails its digest is deleted";
  EXPECT_EQ(tavro::test::read_file(target()), "an older, different installer") << "kept until a verified download";
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(tavro::test::read_file(target()), bytes);
}

TEST_F(Download, ALinkAtThePartialFileIsNeverWrittenThrough) {
  const fs::path victim = dir.write("elsewhere/keep.txt", "the player's own file");
  fs::create_directories(folder);
  fs::create_symlink(victim, part());
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_TRUE(tavro::test::read_file(victim) == "the player's own file") << "written through the link";
  // A rename moves a link itself and not what it points to, so a link left at the partial file's
  // place would turn up here.
  EXPECT_FALSE(fs::is_symlink(target())) << "the installer is a file of its own";
  EXPECT_TRUE(tavro::test::read_file(target()) == bytes);
}

TEST_F(Download, ServerErrorsAndBrokenTransfers) {
  fake.fault(kRoute, Fault::reply(404, R"({"error":"gone"})").once());
  auto missing = run();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().to_string().starts_with("downloading TeamSpeak: ")) << missing.error().to_string();
  EXPECT_FALSE(fs::exists(part())) << "no partial file before a good answer";

  // A partial file is never resumed, so a broken transfer leaves none behind.
  fake.fault(kRoute, Fault::truncated(100000).once());
  auto broken = run();
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(part())) << "a connection cut after 100000 bytes";

  // A transfer that stops sending fails after the stall limit instead of waiting for ever.
  fake.fault(kRoute, Fault::stalled(1000).once());
  // Sets only the stall limit, the first member; the size limit keeps its default.
  auto stalled = run({}, DownloadOptions{std::chrono::seconds(1)});
  ASSERT_FALSE(stalled.ok());
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(part())) << "a transfer that stalled after 1000 bytes";
  fake.release();

  // Verified, but the installer's place can't be cleared.
  dir.write((target() / "in the way").string(), "x");
  // The target is now a folder with a file in it. It can't pass as the verified download, so the
  // bytes are fetched and checked, and only then does removing the target fail, with the partial
  // file already complete.
  auto blocked = run();
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(fs::exists(part())) << "a target that can't be replaced";
  fs::remove_all(target());

  ASSERT_TRUE(run().ok()) << "the next run starts again from byte 0";
  EXPECT_EQ(tavro::test::read_file(target()), bytes);
  EXPECT_FALSE(fs::exists(part()));

  fake.fault(kRoute, Fault::reply(503, "busy", "text/plain"));
  // Without this the verified file from the run above would be reused, and no request would meet
  // the 503.
  fs::remove(target());
  EXPECT_TRUE(run().error().to_string().starts_with("downloading TeamSpeak: "));
}

TEST_F(Download, NoInstallerIsThatLarge) {
  DownloadOptions small;
  small.size_limit = 1 << 20;  // the served file is over 3 MiB
  const std::string message =
      "the TeamSpeak download is larger than 1 MB, which the TeamSpeak 3 installer never is; try again later";
  auto declared = run({}, small);
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error().to_string(), message);
  EXPECT_FALSE(fs::exists(part())) << "a declared length past the limit writes nothing";
  EXPECT_TRUE(events.empty());

  // Chunked replies carry no Content-Length, so only the count of received bytes can stop this
  // one. The fault isn't limited to one reply, so the last run below gets a chunked reply as well,
  // under the default limit.
  fake.fault(kRoute, Fault::chunked());
  auto undeclared = run({}, small);
  ASSERT_FALSE(undeclared.ok());
  EXPECT_EQ(undeclared.error().to_string(), message);
  EXPECT_FALSE(fs::exists(part())) << "the partial file is removed";
  EXPECT_FALSE(fs::exists(target()));
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.back().first, small.size_limit) << "nothing past the limit was written";

  auto within = run();
  ASSERT_TRUE(within.ok()) << "a download of no declared length within the limit: " << within.error().to_string();
  EXPECT_EQ(tavro::test::read_file(target()), bytes);
}

TEST_F(Download, TwoAtOnceShareNoFiles) {
  // Holds the first reply back, so the other thread is likely to arrive while the lock is taken.
  // The checks hold whichever thread goes first.
  fake.fault(kRoute, Fault::delayed(std::chrono::milliseconds(200)).once());
  Result<fs::path> first = Error(""), second = Error("");
  // The empty progress function also covers the test in fetch that keeps an empty one from being
  // called, which would throw.
  std::thread a([&] { first = download_teamspeak(url(), digest, folder, {}); });
  std::thread b([&] { second = download_teamspeak(url(), digest, folder, {}); });
  a.join();
  b.join();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(fake.count(kRoute), 1u) << "the second found the first's verified file";
  EXPECT_EQ(tavro::test::read_file(target()), bytes);
}

// ---- the command body: download, then the installer under Proton

struct InstallCommand : ::testing::Test {
  FakeCommunity fake;
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path compat = h.make_prefix(steam);
  fs::path proton = h.install_proton(steam / "steamapps/common/Proton 9.0");
  std::string bytes = installer_bytes(2 * 1024 * 1024);
  // The lambda runs while the members are being initialised, so `exe` has to be declared above for
  // the settings to name the installed Arma.
  core::test::TestState t{[&] {
    core::Settings s;
    s.arma_exe = exe.string();
    return s;
  }()};
  // Must match what local_data_dir makes of the XDG_DATA_HOME set in the constructor, with the
  // application identifier written out.
  fs::path downloads = h.home() / ".local/share/gg.tavro.launcher/downloads";

  // Copied, since setenv may change the string getenv points to. Member initialisers run before
  // the constructor's body, so this still sees the old value, which the destructor puts back for
  // later tests in the process.
  std::string old_data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";

  InstallCommand() {
    fake.serve_file(kRoute, bytes);
    setenv("XDG_DATA_HOME", (h.home() / ".local/share").c_str(), 1);
  }
  ~InstallCommand() override { setenv("XDG_DATA_HOME", old_data_home.c_str(), 1); }
  InstallerSource source() const { return {fake.base_url() + kRoute, tavro::test::sha256_hex(bytes)}; }
  game::Host host() const { return {h.dir / "proc", h.dir / "root"}; }
};

TEST_F(InstallCommand, RunsTheInstallerInArmasPrefix) {
  auto done = install_teamspeak(*t.state, source(), host());
  ASSERT_TRUE(done.ok()) << done.error().message;
  fs::path installer = downloads / "TeamSpeak3-Client-win64-3.6.2.exe";
  auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"run", installer.string()}));
  EXPECT_EQ(runs[0].cwd, downloads.string());
  // Proton takes its prefix from this variable, so this is what puts the installer beside Arma.
  EXPECT_EQ(runs[0].env.at("STEAM_COMPAT_DATA_PATH"), compat.string());
  auto events = t.app->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"teamspeak-progress",
                                                                R"({"done":2097152,"total":2097152})"}));
}

TEST_F(InstallCommand, FailuresSayWhatHappened) {
  // The download itself succeeds here but its digest differs, so nothing stays on disk and the
  // next run has to request the file again.
  auto wrong = install_teamspeak(*t.state, {source().url, std::string(64, '0')}, host());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), (core::UiError{"error", "the TeamSpeak download was corrupted (checksum mismatch); try again"}));
  EXPECT_EQ(h.runs_so_far(), 0u) << "nothing unverified is started";

  // Puts a script in Proton's place that starts and exits with 1, as an installer the player
  // cancels would.
  h.write(proton / "proton", "#!/bin/sh\nexit 1\n");
  fs::permissions(proton / "proton", fs::perms::owner_all);
  auto cancelled = install_teamspeak(*t.state, source(), host());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "the TeamSpeak 3 installer ended without installing (exit status 1)");

  fs::remove_all(proton);
  // Reuses the verified file and then fails for want of Proton. Failing to prepare the start and
  // failing to run the program share the prefix checked below, so either passes.
  auto no_proton = install_teamspeak(*t.state, source(), host());
  ASSERT_FALSE(no_proton.ok());
  EXPECT_TRUE(no_proton.error().message.starts_with("couldn't start the installer: ")) << no_proton.error().message;
  EXPECT_EQ(fake.count(kRoute), 2u) << "the installer verified by the second run was reused by the third";
}

}  // namespace
}  // namespace tavro::teamspeak
