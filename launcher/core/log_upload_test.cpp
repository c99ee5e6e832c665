// The log upload: its file tails, the Arma 3 crash files and the watcher's
// passes against the fake community over loopback, on a clock that moves
// without waiting.
#include "launcher/core/log_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "launcher/core/test_state.h"
#include "launcher/service/http_client.h"
#include "tests/support/fake_service/fake_community.h"
#include "tests/support/temp_dir.h"

namespace tavro::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using tavro::test::FakeCommunity;
using tavro::test::Fault;
using tavro::test::TempDir;

const system_clock::time_point kStart = system_clock::time_point{} + 1'750'000'000s;

// Time moves only when the code under test sleeps or waits, or when a test calls advance. Sleeps
// and waits are recorded apart, so a test can tell a pause after some work from a wait with
// nothing to do.
class FakeClock : public UploadClock {
 public:
  std::chrono::steady_clock::time_point now() override { return mono; }
  system_clock::time_point wall() override { return wall_time; }
  void sleep(std::chrono::seconds period) override {
    sleeps.push_back(period);
    advance(period);
  }
  // Acts as a wait that ran out: the mutex stays locked, the condition is never looked at and
  // `limit` passes at once. A pass with nothing pending therefore moves the clock 60 s.
  void wait(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::seconds limit) override {
    waits.push_back(limit);
    advance(limit);
  }
  void advance(std::chrono::seconds by) {
    mono += by;
    wall_time += by;
  }

  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + 100h;
  system_clock::time_point wall_time = kStart;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::chrono::seconds> waits;
};

void set_written(const fs::path& p, system_clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// Each line is 99 fill characters and a newline, so lines start at multiples of 100. The last line
// is cut when `bytes` isn't such a multiple: lines(10) is ten characters without a newline.
std::string lines(std::size_t bytes, char fill = 'x') {
  std::string out;
  while (out.size() < bytes) out += std::string(99, fill) + "\n";
  out.resize(bytes);
  return out;
}

// A signed-in player's watcher over a log folder and an Arma 3 folder of its
// own, uploading to the fake community.
struct Watcher {
  // The sources read the fields each time they are called, so a test can change log_folder,
  // arma_folder or signed_in between passes. The lambdas hold this object's address, so it must
  // stay where it was built.
  Watcher() {
    fake.add_token("tok");
    fs::create_directories(logs);
    fs::create_directories(arma);
    UploadSources sources;
    sources.log_dir = [this] { return log_folder; };
    sources.arma_dir = [this] { return arma_folder; };
    sources.api = [this]() -> std::optional<service::ApiClient> {
      if (!signed_in) return std::nullopt;
      return service::new_api_client(fake.base_url(), *service::HttpClient::create(), "tok");
    };
    uploader = std::make_unique<LogUploader>(std::move(sources), clock, triggers);
  }

  // The uploads that came in since the last call, parsed.
  std::vector<nlohmann::json> uploads() {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake.requests("/logs")) out.push_back(nlohmann::json::parse(r.body));
    fake.clear_requests();
    return out;
  }
  void pass() { uploader->pass(); }

  // Members are built in this order and destroyed in reverse: `logs` needs `dir`, `log_folder`
  // needs `logs`, and the uploader, being last, goes before the clock and the triggers it was
  // built with.
  FakeCommunity fake;
  TempDir dir;
  fs::path logs = dir / "logs";
  fs::path arma = dir / "Arma 3";
  std::optional<fs::path> log_folder = logs;
  std::optional<fs::path> arma_folder = arma;
  bool signed_in = true;
  FakeClock clock;
  UploadTriggers triggers;
  std::unique_ptr<LogUploader> uploader;
};

nlohmann::json file_list(const nlohmann::json& upload) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& f : upload["files"]) names.push_back(f["name"]);
  return names;
}

// ---- tails

TEST(ReadTail, CutsAtALineAndSaysHowMuchWasLeftOut) {
  TempDir dir;
  auto small = dir.write("small.log", "one\ntwo\n");
  EXPECT_EQ(*read_tail(small, 8), "one\ntwo\n") << "a file exactly as long as the limit is whole";
  EXPECT_EQ(*read_tail(small, 100), "one\ntwo\n");
  // The last 6 bytes are "e\ntwo\n". The piece of the first line is dropped, and the few bytes
  // left out round down to 0 KB.
  EXPECT_EQ(*read_tail(small, 6), "[\u2026 the first 0 KB were left out]\ntwo\n");

  auto big = dir.write("launcher.log", lines(1'000'000));
  // The budget is 786,432 bytes, so the tail begins at byte 213,568, 32 bytes before the next line
  // start at 213,600. That leaves 786,400 bytes, and 213,600 / 1024 rounds down to 208.
  auto tail = *read_tail(big, kLauncherLogsBudget);
  const std::string notice = "[\u2026 the first 208 KB were left out]\n";
  ASSERT_TRUE(tail.starts_with(notice));
  // The partial first line is gone: what follows the notice starts a line of the file.
  const std::string rest = tail.substr(notice.size());
  EXPECT_EQ(rest.size() % 100, 0u);
  EXPECT_LT(rest.size(), kLauncherLogsBudget);
  EXPECT_EQ(lines(1'000'000).substr(1'000'000 - rest.size()), rest);

  auto broken = dir.write("broken.log", std::string("a\xff\n", 3));
  EXPECT_EQ(*read_tail(broken, 100), "a\uFFFD\n");
  EXPECT_FALSE(read_tail(dir / "missing.log", 100));
}

TEST(ReadTail, OnlyReadsARegularFileItself) {
  TempDir dir;
  auto secret = dir.write("secret.txt", "not a log\n");
  fs::create_symlink(secret, dir / "linked.rpt");
  EXPECT_FALSE(read_tail(dir / "linked.rpt", 100)) << "a link leads to another file";
  // Opening a pipe for reading normally blocks until something opens it for writing. Nothing here
  // does, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.rpt").c_str(), 0600), 0);
  EXPECT_FALSE(read_tail(dir / "pipe.rpt", 100)) << "a pipe with a log's name is refused without waiting";
  fs::create_directory(dir / "folder.rpt");
  EXPECT_FALSE(read_tail(dir / "folder.rpt", 100));
}

// Both logs share one budget of 786,432 bytes. The current log is served first but listed last, so
// files.back() is launcher.log and older lines come before newer ones.
TEST(LauncherLogs, TheCurrentLogTakesWhatItNeedsAndThePreviousOneTheRest) {
  struct Case {
    const char* what;
    std::size_t current;
    std::optional<std::size_t> previous;
    std::vector<std::string> names;
    std::size_t previous_sent;  // bytes of launcher.1.log that were kept
  };
  // 100,000 bytes of current log leave 686,432 for the previous one. 775,000 leave 11,432, which
  // is under 16 KiB, and 1,000,000 leave nothing, so in both cases launcher.1.log is dropped.
  for (const Case& c : {
           Case{"short current log", 100'000, 3'000'000, {"launcher.1.log", "launcher.log"}, 686'432},
           Case{"less than 16 KiB left", 775'000, 3'000'000, {"launcher.log"}, 0},
           Case{"a long current log", 1'000'000, 3'000'000, {"launcher.log"}, 0},
           Case{"no previous log", 10, std::nullopt, {"launcher.log"}, 0},
       }) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("launcher.log", lines(c.current, 'c'));
    if (c.previous) dir.write("launcher.1.log", lines(*c.previous, 'p'));
    auto files = collect_launcher_logs(dir.path());
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(files.back().text.substr(0, 1), c.current > kLauncherLogsBudget ? "[" : "c");
    if (c.previous_sent) {
      const std::string& previous = files.front().text;
      EXPECT_TRUE(previous.starts_with("[\u2026 the first " + std::to_string((3'000'000 - 686'432) / 1024) +
                                       " KB were left out]\n"));
      EXPECT_LE(previous.size(), c.previous_sent + 64);
      EXPECT_EQ(files.back().text.size(), c.current) << "the current log went whole, without a cut line";
    }
  }
  EXPECT_TRUE(collect_launcher_logs(std::nullopt).empty()) << "no log started, no files";
  TempDir empty;
  auto files = collect_launcher_logs(empty.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "launcher.log");
  EXPECT_EQ(files[0].text, "") << "the current log is listed even when it can't be read";
}

// ---- Arma 3's files

TEST(ArmaFiles, CrashFilesAfterTheMarkAndTheGameLogThatGoesWithThem) {
  TempDir arma;
  auto old_dump = arma.write("old.mdmp", "x");
  auto dump = arma.write("arma3_2025.mdmp", "x");
  auto bidmp = arma.write("ARMA3_2025.BIDMP", "x");
  auto near_rpt = arma.write("near.RPT", "x");
  auto late_rpt = arma.write("late.rpt", "x");
  auto older_rpt = arma.write("older.rpt", "x");
  arma.write("notes.txt", "x");
  // In order of time: older.rpt at -100 s, old.mdmp at -10 s, the mark at 0, the two crash files
  // at 5 and 6 s, then near.RPT 50 s and late.rpt 70 s after the second crash file.
  set_written(old_dump, kStart - 10s);
  set_written(dump, kStart + 5s);
  set_written(bidmp, kStart + 6s);
  set_written(older_rpt, kStart - 100s);
  set_written(near_rpt, kStart + 6s + 50s);
  set_written(late_rpt, kStart + 6s + 70s);

  EXPECT_EQ(crash_dumps_since(arma.path(), kStart), (std::vector<fs::path>{dump, bidmp}))
      << "oldest first, names compared without letter case";
  EXPECT_EQ(crash_dumps_since(arma.path(), kStart + 6s), std::vector<fs::path>{}) << "strictly later only";
  // A crash gets the newest game log that wasn't written too long after it; the limit lies between
  // the 50 and 70 s used here. Once near.RPT is gone, older.rpt is chosen although it was written
  // before the crash.
  EXPECT_EQ(rpt_for_dump(arma.path(), bidmp), near_rpt) << "written 50 s after the crash";
  fs::remove(near_rpt);
  EXPECT_EQ(rpt_for_dump(arma.path(), bidmp), older_rpt) << "one 70 s after it is too late";
  EXPECT_EQ(newest_rpt(arma.path()), late_rpt);
  EXPECT_EQ(rpt_for_dump(arma.path(), arma / "gone.mdmp"), std::nullopt);
  EXPECT_TRUE(files_with_extensions(arma / "missing", {".rpt"}).empty());
}

TEST(ArmaFiles, TheCheckedMark) {
  TempDir logs;
  EXPECT_EQ(arma_checked_since(std::nullopt, kStart), kStart) << "without a log it is always now";
  // The returned time keeps its half second, but the file holds whole seconds, so the next call
  // gets kStart back.
  EXPECT_EQ(arma_checked_since(logs.path(), kStart + 500ms), kStart + 500ms) << "no mark: now, recorded";
  EXPECT_EQ(tavro::test::read_file(logs / "arma-checked"), "1750000000");
  EXPECT_EQ(arma_checked_since(logs.path(), kStart + 90s), kStart);
  // A leading space, a plus sign and a final newline are accepted. The time passed in, 90 s on,
  // plays no part when the mark can be read.
  for (const char* text : {" +1750000001\n", "1750000001"}) {
    logs.write("arma-checked", text);
    EXPECT_EQ(arma_checked_since(logs.path(), kStart + 90s), kStart + 1s) << text;
  }
  // These are an empty file, a negative number, trailing letters and two numbers too large for a
  // signed 64-bit count. Each is treated as no mark: the check starts from now, and the file is
  // rewritten with that second.
  for (const char* text : {"", "-5", "12a", "99999999999999999999", "18446744073709551615"}) {
    logs.write("arma-checked", text);
    EXPECT_EQ(arma_checked_since(logs.path(), kStart + 90s), kStart + 90s) << "unreadable: \"" << text << '"';
    EXPECT_EQ(tavro::test::read_file(logs / "arma-checked"), "1750000090");
  }
}

// ---- the triggers

TEST(UploadTriggers, KeepTheFirstErrorAndTheLatestRequest) {
  UploadTriggers t;
  FakeClock clock;
  t.note_error("first");
  t.note_error("second");
  t.note_request("a");
  t.note_request("b");
  // Hands back what is pending and leaves it pending until it is cleared, so work whose upload
  // failed is still there on the next pass.
  auto pending = t.wait_for_work(clock, 60s);
  EXPECT_EQ(pending.error, "first");
  EXPECT_EQ(pending.request, "b");
  EXPECT_TRUE(clock.waits.empty()) << "nothing is waited for while something is pending";
  // A request is cleared by its text. "b" has replaced "a", so this clears nothing, and a request
  // that arrives while an older one is being answered isn't lost.
  t.clear_request("a");
  EXPECT_EQ(t.wait_for_work(clock, 60s).request, "b") << "a newer request stays pending";
  t.clear_request("b");
  t.clear_error();
  pending = t.wait_for_work(clock, 60s);
  EXPECT_FALSE(pending.error || pending.request);
  EXPECT_EQ(clock.waits, std::vector<std::chrono::seconds>{60s});
}

// Waits for real on the condition, with a long limit that a wake-up cuts short.
struct WakeClock : FakeClock {
  // The promise is set while `held` is still locked, so a thread that needs that mutex can't get
  // in before wait_for releases it. A promise can be set only once, so each clock serves one wait.
  void wait(std::unique_lock<std::mutex>& held, std::condition_variable& wake, std::chrono::seconds) override {
    waiting.set_value();
    wake.wait_for(held, 30s);
  }
  std::promise<void> waiting;
};

TEST(UploadTriggers, AnErrorWakesTheWaitingWatcher) {
  UploadTriggers t;
  WakeClock clock;
  auto waited = clock.waiting.get_future();
  auto pending = std::async(std::launch::async, [&] { return t.wait_for_work(clock, 60s); });
  // Without this the error could come before the watcher waits; wait_for_work would then return at
  // once and no wake-up would be tested.
  waited.wait();
  t.note_error("boom");
  // 10 s is less than the 30 s cap in WakeClock, so a missed wake-up fails here instead of passing
  // when the cap runs out.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().error, "boom");
}

// ---- the watcher's passes

TEST(LogWatcher, ACrashMarkerIsSentAndRemoved) {
  Watcher w;
  test::LogCapture capture;
  std::ofstream(w.logs / "launcher.log") << "line one\n";
  std::ofstream(w.logs / "crashed") << "thread 'sync' failed: boom";
  // The fault answers one request: the first pass fails and pauses 60 s, and the second sends the
  // same marker.
  w.fake.fault("/logs", Fault::reply(500, R"({"error":"down"})").once());
  w.pass();
  EXPECT_TRUE(fs::exists(w.logs / "crashed")) << "a failed upload keeps the marker";
  EXPECT_EQ(w.clock.sleeps, std::vector<std::chrono::seconds>{60s});
  w.uploads();

  w.pass();
  auto sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), nlohmann::json({{"reason", "crash"},
                                            {"summary", "thread 'sync' failed: boom"},
                                            {"os", "linux"},
                                            {"files", {{{"name", "launcher.log"}, {"text", "line one\n"}}}}})
                                .dump())
      << "keys in order; the platform is linux";
  EXPECT_FALSE(fs::exists(w.logs / "crashed"));
  auto log = capture.since_mark();
  EXPECT_NE(log.find("WARN  couldn't send the logs (crash): loading the log upload failed: HTTP 500 down"),
            std::string::npos);
  EXPECT_NE(log.find("INFO  sent the logs to the community's staff (crash)"), std::string::npos);

  w.pass();
  EXPECT_TRUE(w.uploads().empty());
}

TEST(LogWatcher, AMarkerThatIsNotTextIsNeverSent) {
  Watcher w;
  std::ofstream(w.logs / "crashed") << "\xff\xfe";
  w.pass();
  EXPECT_TRUE(w.uploads().empty());
  EXPECT_TRUE(fs::exists(w.logs / "crashed"));
}

TEST(LogWatcher, NothingIsSentWhileSignedOut) {
  Watcher w;
  w.signed_in = false;
  std::ofstream(w.logs / "crashed") << "boom";
  // Three kinds of work are now waiting: the marker on disk, and the error and the request in the
  // triggers. A signed-out pass uses up none of them and pauses 60 s.
  w.triggers.note_error("bad");
  w.triggers.note_request("please");
  w.pass();
  w.pass();
  EXPECT_TRUE(w.uploads().empty());
  EXPECT_EQ(w.clock.sleeps, (std::vector<std::chrono::seconds>{60s, 60s}));
  EXPECT_FALSE(fs::exists(w.logs / "arma-checked")) << "no check runs either";

  w.signed_in = true;
  w.pass();
  auto sent = w.uploads();
  // The crash goes first, then the staff's request, then the error, although the error was noted
  // before the request.
  ASSERT_EQ(sent.size(), 3u) << "everything waited for the sign-in";
  EXPECT_EQ(sent[0]["reason"], "crash");
  EXPECT_EQ(sent[1]["reason"], "requested");
  EXPECT_EQ(sent[2]["reason"], "error");
}

TEST(LogWatcher, TheStaffsRequestBringsTheNewestGameLog) {
  Watcher w;
  auto old_rpt = w.arma / "Arma3_old.rpt";
  auto new_rpt = w.arma / "Arma3_new.rpt";
  std::ofstream(old_rpt) << "old game\n";
  std::ofstream(new_rpt) << "new game\n";
  // The times are set by hand so that the newest log doesn't depend on how fast the files were
  // written. Both lie before the clock's start and there is no crash file, so the request picks
  // its log by time alone.
  set_written(old_rpt, kStart - 7200s);
  set_written(new_rpt, kStart - 3600s);
  w.triggers.note_request("please");
  w.pass();
  auto sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "requested");
  EXPECT_EQ(sent[0]["summary"], "staff asked for the logs");
  EXPECT_EQ(file_list(sent[0]), nlohmann::json({"launcher.log", "Arma3_new.rpt"}));
  EXPECT_EQ(sent[0]["files"][1]["text"], "new game\n");
  EXPECT_TRUE(w.clock.sleeps.empty());

  w.pass();
  EXPECT_TRUE(w.uploads().empty()) << "answered";
  w.triggers.note_request("please");
  w.arma_folder.reset();
  w.pass();
  sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u) << "the service asking again gets the logs again";
  EXPECT_EQ(file_list(sent[0]), nlohmann::json({"launcher.log"})) << "no Arma 3 folder, no game log";
}

TEST(LogWatcher, ALoggedErrorIsSentAtMostOnceIn600Seconds) {
  Watcher w;
  w.triggers.note_error("first failure");
  w.pass();
  auto sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "error");
  EXPECT_EQ(sent[0]["summary"], "first failure");
  EXPECT_EQ(w.clock.sleeps, std::vector<std::chrono::seconds>{3s}) << "the lines after the error get in";
  const auto first_sent = w.clock.now();

  w.clock.advance(60s);
  w.triggers.note_error("second failure");
  w.triggers.note_error("third failure");
  // Held back on every pass, 60 s apart, until 600 s have passed since the
  // first upload; the first pass after that sends it.
  int passes = 0;
  for (; passes < 20 && sent.size() == 1; ++passes) {
    w.pass();
    for (auto& upload : w.uploads()) sent.push_back(std::move(upload));
  }
  ASSERT_EQ(sent.size(), 2u);
  // The second error is noted 60 s after the first upload and each held-back pass adds 60 s. Pass
  // n starts at 60 × n seconds, so the ninth, at 540 s, is still held back and the tenth, at 600
  // s, sends.
  EXPECT_EQ(passes, 10);
  EXPECT_EQ(sent[1]["summary"], "second failure") << "the first error since the last upload";
  EXPECT_GE(w.clock.now() - first_sent, kErrorUploadSpacing);

  w.clock.waits.clear();
  w.pass();
  EXPECT_EQ(w.clock.waits.size(), 1u) << "nothing pending any more: the pass waits";
  EXPECT_TRUE(w.uploads().empty());
}

TEST(LogWatcher, NewArmaCrashFilesAreReportedOnceWithTheirGameLog) {
  Watcher w;
  auto before = w.arma / "before.mdmp";
  std::ofstream(before) << "x";
  set_written(before, kStart - 1h);
  w.pass();
  EXPECT_TRUE(w.uploads().empty()) << "crash files from before the first check are never reported";
  // Nothing was pending, so the pass waited and moved the clock 60 s past kStart before the check
  // wrote the mark. With no older mark to start from, before.mdmp isn't counted.
  EXPECT_EQ(tavro::test::read_file(w.logs / "arma-checked"), std::to_string(1'750'000'060));

  test::LogCapture capture;
  auto dump = w.arma / "arma3_x64_2025.mdmp";
  auto bidmp = w.arma / "arma3_x64_2025.bidmp";
  auto rpt = w.arma / "Arma3_x64_2025.rpt";
  std::ofstream(dump) << "x";
  std::ofstream(bidmp) << "x";
  std::ofstream(rpt) << "game log\n";
  // Both crash files are later than the mark at 60 s. The game log is written 49 s after the last
  // of them, close enough to go with it.
  set_written(dump, kStart + 100s);
  set_written(bidmp, kStart + 101s);
  set_written(rpt, kStart + 150s);
  w.clock.advance(200s);
  w.fake.fault("/logs", Fault::reply(503).once());
  w.pass();
  EXPECT_EQ(tavro::test::read_file(w.logs / "arma-checked"), std::to_string(1'750'000'060))
      << "a failed upload records nothing";
  w.uploads();

  w.pass();
  auto sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u) << "the same files are found again";
  EXPECT_EQ(sent[0]["reason"], "arma_crash");
  // The .mdmp and the .bidmp each count as a crash. The last one is chosen by its time, 101 s
  // against 100 s.
  EXPECT_EQ(sent[0]["summary"], "Arma 3 crashed 2 times, the last one arma3_x64_2025.bidmp");
  EXPECT_EQ(file_list(sent[0]), nlohmann::json({"launcher.log", "Arma3_x64_2025.rpt"}));
  EXPECT_EQ(sent[0]["files"][1]["text"], "game log\n");
  // The check began at the wall time the pass ended on: a pass that sends
  // everything moves no time after its first wait.
  EXPECT_EQ(tavro::test::read_file(w.logs / "arma-checked"),
            std::to_string(std::chrono::floor<std::chrono::seconds>(w.clock.wall().time_since_epoch()).count()));
  EXPECT_NE(capture.since_mark().find("ERROR Arma 3 crashed 2 times, the last one arma3_x64_2025.bidmp"),
            std::string::npos);

  w.pass();
  EXPECT_TRUE(w.uploads().empty()) << "reported once";

  auto another = w.arma / "another.mdmp";
  std::ofstream(another) << "x";
  // This is later than the mark, which can't be past the current wall time, and it lies in the
  // past once the clock has moved 5 s. With a single file the summary names it and gives no count.
  set_written(another, w.clock.wall() + 1s);
  w.clock.advance(5s);
  w.pass();
  sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["summary"], "Arma 3 crashed (another.mdmp)");
}

TEST(LogWatcher, RefusalsForSizeOrRateAreNotSentAgain) {
  for (int status : {413, 429, 404}) {
    SCOPED_TRACE(status);
    Watcher w;
    test::LogCapture capture;
    std::ofstream(w.logs / "crashed") << "boom";
    w.triggers.note_error("bad");
    // Without once() the fault stays, so a repeated upload would be refused and recorded as well.
    // The two uploads are the crash and the error.
    w.fake.fault("/logs", Fault::reply(status, R"({"error":"no thanks"})"));
    w.pass();
    EXPECT_EQ(w.uploads().size(), 2u);
    EXPECT_FALSE(fs::exists(w.logs / "crashed"));
    // The 3 s is the pause a logged error gets before its upload; a failed upload would have added
    // 60 s.
    EXPECT_TRUE(w.clock.sleeps == std::vector<std::chrono::seconds>{3s}) << "no failure, no pause";
    w.pass();
    w.pass();
    EXPECT_TRUE(w.uploads().empty()) << "the answer was final";
    auto log = capture.since_mark();
    // A 404 is logged with the line of a sent upload. Like the other two answers, it clears both
    // the marker and the error.
    if (status == 404) {
      EXPECT_NE(log.find("INFO  sent the logs to the community's staff (crash)"), std::string::npos);
    } else {
      EXPECT_NE(log.find("WARN  the community didn't take the logs (crash): HTTP " + std::to_string(status) +
                         " no thanks"),
                std::string::npos);
      EXPECT_NE(log.find("WARN  the community didn't take the logs (error)"), std::string::npos);
    }
  }
}

TEST(LogWatcher, NothingButTheNamedFilesGoesOut) {
  Watcher w;
  std::ofstream(w.logs / "launcher.log") << "ours\n";
  std::ofstream(w.logs / "settings.json") << "{}";
  auto secret = w.dir / "secret.txt";
  std::ofstream(secret) << "private\n";
  // A request looks for a game log without needing a crash file. The link and the pipe both carry
  // a log's extension, yet neither may be read or listed.
  fs::create_symlink(secret, w.arma / "zzz.rpt");
  ASSERT_EQ(::mkfifo((w.arma / "pipe.rpt").c_str(), 0600), 0);
  w.triggers.note_request("please");
  w.pass();
  auto sent = w.uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(file_list(sent[0]), nlohmann::json({"launcher.log"}));
  EXPECT_EQ(sent[0].dump().find("private"), std::string::npos);
}

}  // namespace
}  // namespace tavro::core
