// The radio relay's passes against the fake community and a scripted
// plugin on a port of its own: arming, the calls it cuts and uploads, the
// report, and a plugin that misbehaves.
#include "launcher/teamspeak/relay.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "common/json/value.h"
#include "launcher/core/test_state.h"
#include "launcher/service/rest.h"
#include "launcher/teamspeak/scripted_plugin.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::teamspeak {
namespace {

using namespace std::chrono_literals;
using tavro::test::FakeCommunity;
using tavro::test::Fault;
using Lines = std::vector<std::string>;

// Puts together the body the fake community gives for `/radio`. `calls` is pasted in as ready
// JSON, so it must be a whole array such as "[" + call(...) + "]"; left out, the document has no
// calls.
std::string radio_doc(bool enabled, bool consent, bool verified, bool in_game, const std::string& calls = "[]") {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"enabled\":") + b(enabled) + ",\"consent\":" + b(consent) + ",\"verified\":" + b(verified) +
         ",\"in_game\":" + b(in_game) + ",\"calls\":" + calls + "}";
}
// All four flags on and no calls: the least that gets the plugin armed, with nothing to cut.
const std::string kInGame = radio_doc(true, true, true, true);

// One element for the `calls` array of radio_doc(). The numbers are signed so that a test can also
// write a start below zero.
std::string call(std::int64_t started, std::int64_t duration) {
  return "{\"started_ms\":" + std::to_string(started) + ",\"duration_ms\":" + std::to_string(duration) + "}";
}

// Joins a fake community, a plugin answering on its own thread and a relay state that lives
// through the whole test, so successive passes build on each other. Both clocks stand still until
// a test moves them. The order of the members matters: `plugin` is built from `key` and `api` from
// `fake`.
struct Relay : ::testing::Test {
  FakeCommunity fake;
  // The plugin gets its key at construction, while pass() hands over this member as it is at that
  // moment. Assigning to it later therefore makes the relay use a key the plugin doesn't take.
  std::string key = random_hex();
  test::ScriptedPlugin plugin{key};
  service::ApiClient api = *service::api_for_url(fake.base_url(), fake.add_token());
  RelayState relay;
  RelayIo io;
  std::uint64_t now = 1'700'000'000'000;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};

  Relay() {
    io.link.port = plugin.port();
    // Only a plugin that stops answering waits this out; a loaded machine may
    // take seconds to bring a whole cut across.
    io.link.timeout = 20s;
    // The clocks read the members through `this`, so a test moves time by assigning to `now` or
    // `steady`. The first is set where calls are placed in time, the second where reports are
    // spaced out.
    io.now_ms = [this] { return now; };
    io.steady_now = [this] { return steady; };
  }
  // Runs one pass by hand, with no timer or thread of the relay's own. Being signed out is shown
  // to the relay as having no client at all.
  void pass(bool notice_seen = true, bool signed_in = true) {
    radio_relay_pass(relay, signed_in ? std::optional(api) : std::nullopt, notice_seen, key, io);
  }
  const RelayStatus& st() const { return relay.status; }
  // Bodies of all report requests so far, including those the fake answered with a fault; a failed
  // delivery counts here too.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("/radio/report")) out.push_back(r.body);
    return out;
  }
  // Empties the plugin's record and keeps the CUT lines, so two calls in a row tell the cuts of
  // one pass from those of the next. The HELLO and ARM lines taken along the way are lost to later
  // checks.
  Lines cuts() {
    Lines out;
    for (auto& l : plugin.take_lines())
      if (l.starts_with("CUT ")) out.push_back(l);
    return out;
  }
};

// Without a client the pass still publishes `available` and the notice flag, but neither the
// plugin nor the community hears from it. Comparing the whole status also catches a field set by
// mistake.
TEST_F(Relay, NothingToDoWithoutASignedInPlayer) {
  pass(true, false);
  EXPECT_EQ(plugin.connections(), 0);
  RelayStatus expected;
  expected.available = true;
  expected.notice_seen = true;
  EXPECT_EQ(st(), expected);
  EXPECT_EQ(fake.count("*"), 0u);
  EXPECT_EQ(relay_pause(st()), 15s);
}

// Follows one connection from the first ARM to its close. The KEY line doesn't show in the
// expected lines, since the scripted plugin handles it before it starts recording.
TEST_F(Relay, ArmsWhileInGameOnceTheNoticeIsAnswered) {
  fake.set_body("/radio", kInGame);
  pass(false);
  EXPECT_EQ(plugin.connections(), 0) << "the notice isn't answered: the plugin isn't touched";
  EXPECT_FALSE(st().armed);
  EXPECT_EQ(st().consent, true);

  pass();
  EXPECT_EQ(plugin.take_lines(), (Lines{"HELLO", "ARM 6"}));
  EXPECT_TRUE(st().plugin_connected && st().armed);
  // The pause depends on the status: 2 s while armed, 15 s otherwise.
  EXPECT_EQ(relay_pause(st()), 2s);
  pass();
  EXPECT_EQ(plugin.take_lines(), (Lines{"ARM 6"})) << "the connection is kept while armed";

  // Leaving the game takes two passes to settle: the first sends DISARM and still shows the plugin
  // as connected, the second says nothing and shows it as gone.
  fake.set_body("/radio", radio_doc(true, true, true, false));
  pass();
  EXPECT_EQ(plugin.take_lines(), (Lines{"DISARM"}));
  EXPECT_FALSE(st().armed);
  EXPECT_TRUE(st().plugin_connected) << "the plugin answered the DISARM";
  pass();
  EXPECT_TRUE(plugin.take_lines().empty()) << "disarmed and closed: nothing more is said";
  EXPECT_FALSE(st().plugin_connected);
  EXPECT_EQ(plugin.connections(), 1);
  EXPECT_EQ(relay_pause(st()), 15s);
}

// The document says consent is given, yet the status leaves it empty because `verified` is false.
// Empty means unknown here, which is different from a refusal.
TEST_F(Relay, ConsentIsKnownOnlyWhenEnabledAndVerified) {
  fake.set_body("/radio", radio_doc(true, true, false, true));
  pass();
  EXPECT_EQ(st().tavro_enabled, true);
  EXPECT_EQ(st().consent, std::nullopt);
  EXPECT_FALSE(st().armed);
  EXPECT_EQ(plugin.connections(), 0);
}

// Two failures that are treated differently: a 404 leaves no error and makes `tavro_enabled`
// unknown, while a 500 is put into the error with the text from its body. Either way the relay
// ends up disarmed.
TEST_F(Relay, TheServiceGoingAwayDisarms) {
  fake.set_body("/radio", kInGame);
  pass();
  fake.fault("/radio", Fault::reply(404));
  pass();
  EXPECT_EQ(plugin.take_lines(), (Lines{"HELLO", "ARM 6", "DISARM"}));
  EXPECT_EQ(st().error, std::nullopt);
  EXPECT_EQ(st().tavro_enabled, std::nullopt);
  EXPECT_FALSE(st().armed);

  fake.fault("/radio", Fault::reply(500, R"({"error":"down"})"));
  pass();
  EXPECT_EQ(st().error, "loading radio transcripts failed: HTTP 500 down");
  // Still the first connection: with nothing armed any more, the failing pass had no reason to
  // open another.
  EXPECT_EQ(plugin.connections(), 1);
}

TEST_F(Relay, AGreetingOfAnotherProtocol) {
  // Changes the greeting alone; nullopt lets the plugin's built-in answers stand for the other
  // lines. The key has been accepted by then, so the protocol number is what the relay objects to.
  plugin.script([](const std::string& line) -> std::optional<std::string> {
    if (line == "HELLO") return "TAVRO-RADIO 2 0.3.0\n";
    return std::nullopt;
  });
  fake.set_body("/radio", kInGame);
  pass();
  EXPECT_EQ(st().error, "the TeamSpeak plugin answered \"TAVRO-RADIO 2 0.3.0\"");
  EXPECT_FALSE(st().plugin_connected || st().armed);
  // Inside the report the quotes around the greeting are escaped, so the raw string looks for
  // backslashes that the status text above doesn't have.
  EXPECT_TRUE(reports().back().find(R"("error":"the TeamSpeak plugin answered \"TAVRO-RADIO 2 0.3.0\"")") !=
              std::string::npos);

  // Only disarming a plugin this relay armed: the same answer leaves no error.
  relay.status.armed = true;
  fake.set_body("/radio", radio_doc(true, true, true, false));
  pass();
  EXPECT_EQ(st().error, std::nullopt);
  EXPECT_FALSE(st().plugin_connected || st().armed);
}

// Pins down which stretch of audio is asked for. A window runs from 150 ms before the call to 250
// ms after its end: the call at 1015999 lasting 1 ms gives 1015849 to 1016250. The 20 s call would
// need 20400 ms that way, but its window is 14750 ms long, ending at 1020250 and so starting at
// 1005500.
TEST_F(Relay, CallWindowsAndAge) {
  plugin.audio(0, 0);  // nothing captured: every cut call is finished without an upload
  now = 1'030'000;
  // With `now` at 1030000 the first call ended 10000 ms ago, the second exactly 14000 and the
  // third 14001. The last two have a start below zero and a length of zero.
  fake.set_body("/radio", radio_doc(true, true, true, true,
                                    "[" + call(1'000'000, 20'000) + "," + call(1'015'999, 1) + "," +
                                        call(1'015'998, 1) + "," + call(-5, 100) + "," + call(1'020'000, 0) + "]"));
  pass();
  EXPECT_EQ(cuts(), (Lines{"CUT 1005500 1020250", "CUT 1015849 1016250"}))
      << "a call that ended 14000 ms ago is cut, 14001 ms ago isn't; no start or no length is never cut";
  pass();
  EXPECT_TRUE(cuts().empty()) << "finished calls are not cut again";

  // Early enough for the lead to reach below zero: 100 - 150 and 90 - 150 both become 0. The ends
  // are 100 + 50 + 250 = 400 and 90 + 1010 + 250 = 1350.
  now = 2000;
  fake.set_body("/radio", radio_doc(true, true, true, true, "[" + call(100, 50) + "]"));
  pass();
  fake.set_body("/radio", radio_doc(true, true, true, true, "[" + call(90, 1010) + "]"));
  pass();
  EXPECT_EQ(cuts(), (Lines{"CUT 0 400", "CUT 0 1350"})) << "a window's start is floored at 0";
  EXPECT_EQ(fake.count("/radio/clips/*"), 0u);
}

// Runs the same call against different CUT answers, two passes for each. The first pass shows the
// error and the upload; the second shows whether the connection survived.
TEST_F(Relay, WhatACutReplyMayHold) {
  now = 1'000'000;
  // Ends at 996000, 4 s before `now`, so its age is no reason for it to be passed over.
  const std::string one_call = radio_doc(true, true, true, true, "[" + call(995'000, 1000) + "]");
  struct Case {
    const char* what;
    std::uint64_t samples, chunks;
    // Replaces the plugin's entire answer, samples included. The case with the fourth word
    // therefore brings its own 200 bytes, two for each of its 100 samples; with fewer the relay
    // would wait for the rest.
    std::optional<std::string> reply;  // instead of "PCM <samples> <chunks>"
    std::optional<std::string> error;
    // Doubles as the expected `sent`, as the state is new for each case and a clip that is
    // uploaded here is also accepted.
    std::size_t uploads;
  };
  // The first four cases sit in pairs on either side of a limit: 256000 samples pass and 256001
  // don't, 10 chunks are uploaded and 9 aren't. Too few chunks is no error, just a call without a
  // clip.
  const Case cases[] = {
      {"the most audio a cut may bring", 256000, 20, std::nullopt, std::nullopt, 1},
      {"one sample more", 256001, 20, std::nullopt, "the TeamSpeak plugin sent too much audio", 0},
      {"nine chunks: hardly captured", 100, 9, std::nullopt, std::nullopt, 0},
      {"ten chunks", 100, 10, std::nullopt, std::nullopt, 1},
      {"two words", 100, 10, "PCM 100\n", "the TeamSpeak plugin answered \"PCM 100\"", 0},
      {"a fourth word is passed over", 100, 10, "PCM 100 10 extra\n" + std::string(200, '\x01'), std::nullopt, 1},
      {"not a count", 100, 10, "PCM x 10\n", "invalid digit found in string", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same call, so a state kept from the case before would take it as
    // finished and cut nothing. It also brings `sent` back to 0.
    relay = RelayState{};
    // Otherwise count() and last() would still see the clip of an earlier case.
    fake.clear_requests();
    fake.set_body("/radio", one_call);
    plugin.audio(c.samples, c.chunks);
    plugin.script([&](const std::string& line) -> std::optional<std::string> {
      if (line.starts_with("CUT ") && c.reply) return *c.reply;
      return std::nullopt;
    });
    pass();
    EXPECT_EQ(st().error, c.error);
    EXPECT_EQ(fake.count("/radio/clips/*"), c.uploads);
    EXPECT_EQ(st().sent, c.uploads);
    if (auto clip = fake.last("/radio/clips/*")) {
      EXPECT_EQ(clip->route, "/radio/clips/995000");
      EXPECT_EQ(clip->header("Content-Type"), "audio/wav");
      // A WAV header of 44 bytes, then two bytes a sample: 100 samples make 244 bytes, 256000 make
      // 512044.
      EXPECT_EQ(clip->body.size(), 44 + 2 * c.samples) << "every sample cut is in the clip";
      EXPECT_EQ(clip->body.substr(0, 4), "RIFF");
    }
    EXPECT_TRUE(st().plugin_connected && st().armed) << "a failed cut keeps the pass's connected and armed";
    // Drops the first pass's lines, so that lines().front() below is the first thing said in the
    // second pass.
    plugin.take_lines();
    pass();
    if (c.error) {
      EXPECT_EQ(plugin.lines().front(), "HELLO") << "a failed cut closed the connection";
    } else {
      EXPECT_EQ(st().error, std::nullopt) << "every sample was read: the next exchange reads its own reply";
      EXPECT_EQ(plugin.lines().front(), "ARM 6");
    }
  }
}

// Both calls are cut and uploaded in one pass, and the failure of the first doesn't hold up the
// second. A failed call stays unfinished, so the next pass asks the plugin for its audio again.
TEST_F(Relay, AFailedUploadIsTriedAgainAndTheOthersGoOn) {
  now = 1'000'000;
  plugin.audio(100, 12);
  fake.set_body("/radio", radio_doc(true, true, true, true, "[" + call(990'000, 500) + "," + call(992'000, 500) + "]"));
  // Fails one upload of one call; once() lets the second attempt through.
  fake.fault("/radio/clips/990000", Fault::reply(500, R"({"error":"busy"})").once());
  pass();
  EXPECT_EQ(cuts(), (Lines{"CUT 989850 990750", "CUT 991850 992750"}));
  EXPECT_EQ(st().error, "loading a radio call failed: HTTP 500 busy");
  EXPECT_EQ(st().sent, 1u);
  pass();
  EXPECT_EQ(cuts(), (Lines{"CUT 989850 990750"})) << "only the failed call is cut again";
  EXPECT_EQ(st().sent, 2u);
  // The error belongs to the pass that had it: a pass in which all goes well clears it.
  EXPECT_EQ(st().error, std::nullopt);
}

// Unlike the 500 in the test before, a 413 settles the call: trying again would bring the same
// answer. The reason goes to `refused`, leaving `error` empty.
TEST_F(Relay, ARefusedClipIsFinishedAndNamedInTheReports) {
  now = 1'000'000;
  plugin.audio(100, 12);
  fake.set_body("/radio", radio_doc(true, true, true, true, "[" + call(990'000, 500) + "]"));
  // Stays in place for both passes, so a second attempt would show up as a second request.
  fake.fault("/radio/clips/*", Fault::reply(413, R"({"error":"too long"})"));
  pass();
  EXPECT_EQ(st().refused, "HTTP 413 too long");
  EXPECT_EQ(st().error, std::nullopt);
  pass();
  EXPECT_EQ(fake.count("/radio/clips/*"), 1u) << "a refused call is finished";
  // The report has no field for a refusal; it carries the text in `error`, although the status
  // keeps the two apart.
  EXPECT_EQ(reports().back(),
            R"({"armed":true,"available":true,"error":"Tavro turned a clip away: HTTP 413 too long",)"
            R"("notice_seen":true,"os":"linux","plugin_connected":true,"sent":0})");
}

// Counts requests through a chain of passes, where each step relies on what was last delivered.
// With no consent and nobody in game the plugin plays no part, so the reports differ in
// `notice_seen` alone.
TEST_F(Relay, ReportsWhenSomethingChangedElseEvery120Seconds) {
  fake.set_body("/radio", radio_doc(true, false, true, false));
  pass();
  ASSERT_EQ(reports(), (std::vector<std::string>{R"({"armed":false,"available":true,"error":null,"notice_seen":true,)"
                                                  R"("os":"linux","plugin_connected":false,"sent":0})"}));
  // At 119 s the unchanged report is held back; one second more makes exactly 120 and it goes out.
  steady += 119s;
  pass();
  EXPECT_EQ(reports().size(), 1u);
  steady += 1s;
  pass();
  EXPECT_EQ(reports().size(), 2u) << "the same report again after 120 s";
  pass(false);
  EXPECT_EQ(reports().size(), 3u) << "a change goes out at once";

  // The fourth request is the one that fails. It doesn't count as delivered, so the next pass
  // sends the same content again as the fifth.
  fake.fault("/radio/report", Fault::reply(503).once());
  pass(true);
  EXPECT_EQ(reports().size(), 4u);
  pass(true);
  EXPECT_EQ(reports().size(), 5u) << "a report that failed is sent again at the next pass";
  // After a 405 the first pass makes the sixth request and the second, with nothing changed, makes
  // none.
  fake.fault("/radio/report", Fault::reply(405));
  pass(false);
  pass(false);
  EXPECT_EQ(reports().size(), 6u) << "405 counts as delivered";

  // The notice flag goes back to true in the next pass, a change that would be reported at once if
  // transcripts were on.
  fake.set_body("/radio", radio_doc(false, false, true, false));
  fake.clear_faults();
  pass();
  // An empty object lacks the fields the relay needs, so it is a decoding error and not a document
  // with everything off.
  fake.set_body("/radio", "{}");
  pass();
  EXPECT_EQ(reports().size(), 6u) << "no report while transcripts are off or unknown";
  EXPECT_TRUE(st().error->starts_with("error decoding response body: ")) << *st().error;
}

TEST_F(Relay, APluginThatStopsAnsweringIsABrokenConnection) {
  // Short, because the test really waits this long; the fixture's 20 s would pass in full.
  io.link.timeout = 300ms;
  fake.set_body("/radio", kInGame);
  pass();
  plugin.script([](const std::string& line) -> std::optional<std::string> {
    // An empty answer sends nothing and leaves the connection open, so the relay sees silence and
    // not a close.
    if (line.starts_with("ARM")) return "";
    return std::nullopt;
  });
  pass();
  EXPECT_EQ(st().error, "the TeamSpeak plugin stopped answering (nothing came for 300 ms)");
  EXPECT_FALSE(st().plugin_connected || st().armed);
  // An empty script brings back the built-in answers. The second connection counted below shows
  // that the silent one was given up and not used again.
  plugin.script({});
  pass();
  EXPECT_TRUE(st().armed) << "the next pass connects again";
  EXPECT_EQ(plugin.connections(), 2);
}

// Makes the relay fail in two ways, with a key the plugin turns down and with a port nobody
// listens on, then searches the reports and the log for the plugin's real key.
TEST_F(Relay, TheKeyStaysOutOfErrorsAndReports) {
  core::test::LogCapture log;
  fake.set_body("/radio", kInGame);
  std::string real = key;
  // The plugin keeps the key it was built with, so the relay now offers one it refuses.
  key = random_hex();
  pass();
  EXPECT_EQ(st().error, "the TeamSpeak plugin answered \"ERR bad key\"");
  key = real;
  io.link.port = 1;  // nothing listens there
  io.link.timeout = 300ms;  // tried again until then
  pass();
  EXPECT_TRUE(st().error->starts_with("TeamSpeak isn't running with Tavro's plugin: ")) << *st().error;
  for (const auto& body : reports()) EXPECT_EQ(body.find(real), std::string::npos);
  EXPECT_EQ(log.since_mark().find(real), std::string::npos);
}

// Puts a listener of another user on the port and checks that the relay connects but sends it no
// byte. Needs root to start such a listener and is skipped otherwise.
TEST_F(Relay, AnotherAccountsProgramOnThePortIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a listener under another account needs root";
  // Two connections, one for each pass below; the child exits after the second. With another
  // number of passes received() would wait for the child to give up and then return nothing.
  test::ChildListener other(65534, 2);
  if (other.port() == 0) GTEST_SKIP() << "couldn't start a listener as user 65534";
  core::test::LogCapture log;
  fake.set_body("/radio", kInGame);
  io.link.port = other.port();
  io.link.timeout = 5s;  // time enough for the child to take the connection on a busy machine
  pass();
  EXPECT_EQ(st().error, std::string(kPortHeldByOther));
  EXPECT_FALSE(st().plugin_connected || st().armed);
  pass();
  EXPECT_EQ(st().error, std::string(kPortHeldByOther));
  // Compared with an empty string, not merely with "no text": received() returns nullopt if the
  // child failed, so this also shows that both connections were made and closed.
  EXPECT_EQ(other.received(), "") << "the key went to another account's program";

  const std::string warn = "WARN  " + std::string(kPortHeldByOther) + ": the program on port " +
                           std::to_string(other.port()) + " runs as user 65534";
  auto lines = log.lines();
  // Two passes met the same listener, yet the line is there once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warn), 1) << "logged once while it stays: " << log.since_mark();
  EXPECT_EQ(log.since_mark().find(key), std::string::npos);

  io.link.port = plugin.port();
  pass();
  EXPECT_TRUE(st().armed) << "Tavro's own plugin is talked to";
  EXPECT_EQ(st().error, std::nullopt);
}

// Runs the whole cycle on an app state and looks at the events it emits. Nobody is signed in, so
// the first cycle changes `available` and nothing else; the second has nothing to tell.
TEST(RelayCycle, PublishesAndEmitsOnlyChanges) {
  core::test::TestState t;
  RelayState relay;
  EXPECT_EQ(relay_cycle(*t.state, relay), 15s);
  auto events = t.app->take();
  ASSERT_EQ(events.size(), 1u) << "the first pass makes the relay available";
  EXPECT_EQ(events[0].first, "radio-transcripts");
  // Empty optionals are written as null, and the fields come in the order in which json_fields()
  // lists them.
  EXPECT_EQ(events[0].second,
            R"({"available":true,"tavro_enabled":null,"consent":null,"verified":false,"in_game":false,)"
            R"("plugin_connected":false,"armed":false,"sent":0,"error":null,"refused":null,"notice_seen":false})");
  relay_cycle(*t.state, relay);
  EXPECT_TRUE(t.app->take().empty()) << "nothing changed";
}

TEST(RelayCycle, FindsItsClientWithoutAWordInTheLog) {
  // Signed in, but the shared web client can't be built: the relay asks
  // again every few seconds, so its failure is no ERROR line (each would
  // also be reported as an error to the community).
  core::Settings settings;
  settings.base_url = "https://community.example";
  core::test::TestState t(settings);
  (void)t.tokens->store("https://community.example", "token");
  core::AppDeps deps = t.deps();
  // Replaces the client factory before a second AppState is built from these deps, so the relay
  // finds an address and a token but gets an Error for the client.
  deps.http_client = [] { return Result<std::shared_ptr<service::HttpClient>>(Error("no TLS library")); };
  t.state = std::make_shared<core::AppState>(t.app, t.dir.path() / "config" / "settings.json",
                                             core::LoadedSettings{settings, false}, nullptr, deps);
  core::test::LogCapture log;
  RelayState relay;
  // Run twice, since a line written on a repeated failure would be missed by a single cycle.
  relay_cycle(*t.state, relay);
  relay_cycle(*t.state, relay);
  EXPECT_EQ(log.since_mark(), "");
  EXPECT_FALSE(relay.status.error) << "no client is no error: nobody is signed in as far as the relay knows";
}

// Takes the key through its two steps: renewing changes the settings in memory before a state is
// built from them, publishing writes them to the settings file.
TEST(RelayKey, ANewOneForEveryRunSavedAtTheRelaysStart) {
  core::Settings loaded;
  // The letter "o" is no hex digit, so a key left unchanged would fail the check of its characters
  // as well as the comparison.
  loaded.radio_plugin_key = std::string(32, 'o');
  renew_radio_plugin_key(loaded);
  const std::string key = loaded.radio_plugin_key;
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, std::string(32, 'o'));

  core::test::TestState t(loaded);
  publish_radio_plugin_key(*t.state);
  // Reads the file back from disk, as the state in memory would hold the key even if nothing had
  // been saved.
  EXPECT_EQ(core::load_settings(t.state->settings_path()).settings.radio_plugin_key, key) << "saved";

  core::test::TestState keyless;
  publish_radio_plugin_key(*keyless.state);
  EXPECT_EQ(keyless.state->current_settings().radio_plugin_key.size(), 32u) << "settings without a key get one";
}

}  // namespace
}  // namespace tavro::teamspeak
