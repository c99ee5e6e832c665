/*
 * Checks the shared radio rules without a network or a plugin: reading the status record, planning
 * calls against a given time, running a whole pass, and building and timing the report. Planning
 * is tested as a table of call, time and expected plan. Whole passes run through handle_calls with
 * the Writer double, which serves prepared cuts and upload answers and records what it was asked
 * for. Expected windows and sizes sit on the edges of the limits in records.h, so a changed limit
 * shows up here.
 */
#include "radio_plugin/clip/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "common/json/record.h"
#include "radio_plugin/clip/clip.h"

namespace tavro::radio {
namespace {

TEST(RadioStatus, ReadsObjectsAndArrays) {
  struct Case {
    std::string body;
    Status status;
  };
  // The expected records list enabled, consent, verified, in_game and calls in that order. A
  // negative start is accepted here, because the reader checks only the type and plan_call judges
  // the range. The last row holds both extremes of a signed 64-bit number, which would not survive
  // a detour through a double.
  const Case cases[] = {
      {R"({"enabled":true,"consent":false,"verified":true})", {true, false, true, false, {}}},
      {R"( {"verified":true,"calls":[{"duration_ms":5,"started_ms":-7,"x":[1]}],"enabled":false,
           "other":{"a":null},"in_game":true,"consent":true} )",
       {false, true, true, true, {{-7, 5}}}},
      {R"([true,true,true])", {true, true, true, false, {}}},
      {R"([true,false,true,true,[[1,2],{"started_ms":3,"duration_ms":4}]])",
       {true, false, true, true, {{1, 2}, {3, 4}}}},
      {R"({"enabled":true,"consent":true,"verified":true,"calls":[{"started_ms":9223372036854775807,
           "duration_ms":-9223372036854775808}]})",
       {true, true, true, false, {{INT64_MAX, INT64_MIN}}}},
  };
  for (const auto& c : cases) {
    auto s = read_status(c.body);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(s) << c.body << ": " << s.error().to_string();
    EXPECT_EQ(*s, c.status) << c.body;
  }
}

TEST(RadioStatus, RefusesWhatIsNotReadable) {
  // An optional member may be left out but not be null, as the in_game row shows.
  // 9223372036854775808 is one more than a signed 64-bit number can hold. The array rows fall just
  // outside the permitted lengths: one or three values for a call, two or six for the status.
  const char* bodies[] = {
      R"({"enabled":true,"consent":true})",                                    // verified missing
      R"({"enabled":true,"consent":true,"verified":true,"enabled":true})",     // repeated
      R"({"enabled":true,"consent":true,"verified":true,"x":1,"x":2})",        // repeated unknown member
      R"({"enabled":1,"consent":true,"verified":true})",                       // wrong type
      R"({"enabled":true,"consent":true,"verified":true,"in_game":null})",
      R"({"enabled":true,"consent":true,"verified":true,"calls":[{"started_ms":1.5,"duration_ms":1}]})",
      R"({"enabled":true,"consent":true,"verified":true,"calls":[{"started_ms":"1","duration_ms":1}]})",
      R"({"enabled":true,"consent":true,"verified":true,"calls":[{"started_ms":1}]})",
      R"({"enabled":true,"consent":true,"verified":true,"calls":[{"started_ms":9223372036854775808,"duration_ms":1}]})",
      R"({"enabled":true,"consent":true,"verified":true,"calls":[[1]]})",
      R"({"enabled":true,"consent":true,"verified":true,"calls":[[1,2,3]]})",
      R"({"enabled":true,"consent":true,"verified":true} x)",
      R"([true,true])",
      R"([true,true,true,false,[],1])",
      R"("status")",
      "",
  };
  for (const char* body : bodies) {
    auto s = read_status(body);
    EXPECT_FALSE(s) << body;
    if (!s) {
      EXPECT_FALSE(s.error().to_string().empty());
    }
  }
}

TEST(RadioStatus, MapsThroughTheRecordReader) {
  // Goes through the generic record reader instead of read_status, so it also proves that
  // tavro_json_read is found from there.
  auto s = json::from_text<Status>(R"({"enabled":true,"consent":true,"verified":false})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(json::from_text<Status>(R"({"enabled":true})"));
}

TEST(RadioStatus, ConsentIsKeptOnlyWhenEnabledAndVerified) {
  EXPECT_EQ(recorded_consent({true, true, true, false, {}}), true);
  EXPECT_EQ(recorded_consent({true, false, true, false, {}}), false);
  // The service says yes, but for an unverified player the answer must stay unknown rather than
  // become true or false.
  EXPECT_EQ(recorded_consent({true, true, false, false, {}}), std::nullopt);
  EXPECT_EQ(recorded_consent({false, true, true, false, {}}), std::nullopt);
  EXPECT_TRUE(wants_voice({true, true, true, true, {}}));
  EXPECT_FALSE(wants_voice({true, true, false, true, {}}));
  // The same flags as in the first check of this test: consent is recorded as true, yet no voice
  // is kept because the player is not in a game.
  EXPECT_FALSE(wants_voice({true, true, true, false, {}}));
}

TEST(CallRules, PlansEachCallAtThePassTime) {
  using K = CallPlan::Kind;
  HandledCalls handled;
  // Makes the first row below come out as already handled although its times are otherwise valid;
  // that row would be too old without this entry.
  handled.add(42);
  struct Case {
    Call call;
    std::uint64_t now;
    CallPlan plan;
  };
  // In the row {100, 50} the call ends at 150, so both possible starts floor at 0 and the window
  // ends at 400. In the last row the end is UINT64_MAX - 251, so adding 250 still fits and gives
  // UINT64_MAX - 1. The row before it ends at UINT64_MAX - 1, where the addition would wrap, so
  // the window is held at UINT64_MAX.
  const Case cases[] = {
      {{42, 1000}, 1'000'000, {K::already_handled, {}}},
      {{100, 0}, 1'000'000, {K::invalid, {}}},
      {{-1, 100}, 1'000'000, {K::invalid, {}}},
      {{100, -5}, 1'000'000, {K::invalid, {}}},
      {{980'000, 5'000}, 1'000'000, {K::too_old, {}}},                      // ended 15 000 ms ago
      {{985'000, 1'000}, 1'000'000, {K::cut, {984'850, 986'250}}},          // ended exactly 14 000 ms ago
      {{984'999, 1'000}, 1'000'000, {K::too_old, {}}},                      // 14 001 ms
      {{980'000, 20'000}, 1'000'000, {K::cut, {985'500, 1'000'250}}},       // long call
      {{100, 1'000}, 2'000, {K::cut, {0, 1'350}}},                          // floored at 0
      {{100, 50}, 2'000, {K::cut, {0, 400}}},
      {{1'000'000, 20'000}, 1'020'000, {K::cut, {1'005'500, 1'020'250}}},
      {{5'000, 1'000}, 0, {K::cut, {4'850, 6'250}}},                        // a clock before the call
      // Ends at 2^64 - 2: the window stops at the largest time instead of wrapping round.
      {{INT64_MAX, INT64_MAX}, 1'000'000, {K::cut, {UINT64_MAX - 14'501, UINT64_MAX}}},
      {{INT64_MAX, INT64_MAX - 250}, 0, {K::cut, {UINT64_MAX - 14'751, UINT64_MAX - 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_call(c.call, c.now, handled), c.plan) << c.call.started_ms << "+" << c.call.duration_ms;
}

TEST(CallRules, RefusalTextsAndClasses) {
  EXPECT_EQ(refusal_text(413, R"({"error":"too long"})"), "HTTP 413 too long");
  EXPECT_EQ(refusal_text(404, ""), "HTTP 404");
  EXPECT_EQ(refusal_text(403, "nope\n"), "HTTP 403 nope");
  EXPECT_EQ(refusal_text(400, R"({"error":12})"), R"(HTTP 400 {"error":12})");
  // The limit of 200 applies to the reason alone; "HTTP 403 " comes on top of it.
  EXPECT_EQ(refusal_text(403, std::string(250, 'a')), "HTTP 403 " + std::string(200, 'a'));
  for (int s : {400, 403, 404, 413}) EXPECT_TRUE(is_refusal_status(s)) << s;
  // 401, 405 and 409 are client errors too but not refusals, so the test cannot be replaced by a
  // range check on 4xx.
  for (int s : {200, 401, 405, 409, 500, 502}) EXPECT_FALSE(is_refusal_status(s)) << s;
}

TEST(CallRules, ReplyDetail) {
  EXPECT_EQ(reply_detail(R"( {"error":"busy","x":1} )"), "busy");
  EXPECT_EQ(reply_detail(R"({"error":5})"), R"({"error":5})");
  EXPECT_EQ(reply_detail(R"(["error"])"), R"(["error"])");
  EXPECT_EQ(reply_detail("not json"), "not json");
  // The invalid byte becomes U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(reply_detail("a\xFF"), "a\xEF\xBF\xBD");
  // Each euro sign takes three bytes, so a limit of 200 bytes would cut inside the 67th character.
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  EXPECT_EQ(reply_detail(euros), euros.substr(0, 600));  // 200 characters, not bytes
}

// A writer double: cuts come from a table by window, uploads answer from a
// list in order.
struct Writer {
  // A 500 ms call has its window start 150 ms before its own start, so tests use `started - 150`
  // as the key. Entries are not used up when they are served.
  std::map<std::uint64_t, Result<CallCut>> cuts;  // by window start
  // Used from the front, one for each upload. There must be at least as many answers as uploads,
  // because front() on an empty vector is undefined.
  std::vector<ClipOutcome> answers;
  std::vector<CutWindow> cut_windows;
  std::vector<std::pair<std::int64_t, std::string>> uploads;

  // Both handlers capture `this`, so the Writer must stay alive and in place while they are in
  // use.
  CallHandlers handlers() {
    return {[this](const CutWindow& w) -> Result<CallCut> {
              cut_windows.push_back(w);
              auto it = cuts.find(w.from_ms);
              // A window that is not in the table gives zero chunks, which is below kMinChunks, so
              // such a call needs no upload answer.
              if (it == cuts.end()) return CallCut{};
              return it->second;
            },
            [this](std::int64_t started, std::string wav) {
              uploads.emplace_back(started, std::move(wav));
              ClipOutcome o = answers.front();
              answers.erase(answers.begin());
              return o;
            }};
  }
};

// The chunk count is independent of the samples: two samples are enough, since only `n` decides
// whether the clip is uploaded.
CallCut chunks(std::uint64_t n, std::vector<std::int16_t> samples = {1000, -1000}) {
  return CallCut{std::move(samples), n};
}

TEST(CallRules, HandlesCallsByTheirOutcome) {
  using O = ClipOutcome::Kind;
  Writer w;
  const std::uint64_t now = 100'000;
  w.cuts.emplace(90'000 - 150, chunks(10));
  // Nine chunks is one below the minimum, while the cut above has exactly the ten that are needed.
  w.cuts.emplace(91'000 - 150, chunks(9));
  w.cuts.emplace(92'000 - 150, chunks(12));
  w.cuts.emplace(93'000 - 150, chunks(30));
  w.cuts.emplace(94'000 - 150, chunks(11));
  // The answers go to the calls at 90'000, 92'000, 93'000 and 94'000 in that order. The call at
  // 91'000 takes none, because its cut is too small to upload.
  w.answers = {{O::sent, ""}, {O::failed, "first failure"}, {O::refused, "HTTP 413 too long"},
               {O::failed, "second failure"}};
  HandledCalls handled;
  handled.add(95'000);
  // The calls near the pass time ended 5.5 to 9.5 seconds before it and are young enough. The one
  // at 50'000 ended 49.5 seconds before and is too old.
  const std::vector<Call> calls = {{90'000, 500}, {91'000, 500}, {92'000, 500}, {-5, 100},
                                   {93'000, 500}, {95'000, 500}, {50'000, 500}, {94'000, 500}};
  CallsOutcome out = handle_calls(calls, now, handled, w.handlers());

  EXPECT_EQ(out.sent, 1u);
  EXPECT_EQ(out.refused, "HTTP 413 too long");
  EXPECT_EQ(out.error, "second failure");  // the later failure's text replaces the earlier one
  EXPECT_FALSE(out.cut_failed);
  ASSERT_EQ(w.uploads.size(), 4u);
  EXPECT_EQ(w.uploads[0].first, 90'000);
  EXPECT_EQ(w.uploads[0].second, encode_wav(normalise_clip(std::vector<std::int16_t>{1000, -1000})));
  EXPECT_EQ(w.uploads[1].first, 92'000);
  EXPECT_EQ(w.uploads[2].first, 93'000);
  EXPECT_EQ(w.uploads[3].first, 94'000);
  // Sent, too few chunks, refused and too old are done; failures and the
  // invalid call are not.
  for (std::int64_t done : {90'000, 91'000, 93'000, 95'000, 50'000}) EXPECT_TRUE(handled.contains(done)) << done;
  for (std::int64_t open : {92'000, 94'000, -5}) EXPECT_FALSE(handled.contains(open)) << open;
  // The five are 90'000 to 94'000; the nine-chunk call counts because it is cut before its chunks
  // are looked at.
  EXPECT_EQ(w.cut_windows.size(), 5u);  // the too old, handled and invalid calls are never cut
}

TEST(CallRules, AFailedCutEndsThePassAndKeepsHandled) {
  Writer w;
  w.cuts.emplace(10'000 - 150, Result<CallCut>(Error("the TeamSpeak plugin hung up")));
  HandledCalls handled;
  // One value over the limit, so a completed pass would empty the set. The unchanged size at the
  // end shows that a failed cut returns before that step.
  for (std::int64_t i = 0; i < 5001; ++i) handled.add(1'000'000 + i);
  CallsOutcome out = handle_calls({{10'000, 100}, {11'000, 100}}, 20'000, handled, w.handlers());
  EXPECT_TRUE(out.cut_failed);
  EXPECT_EQ(out.error, "the TeamSpeak plugin hung up");
  // The second call is young enough to be cut as well, so a single window proves that the loop
  // stopped.
  EXPECT_EQ(w.cut_windows.size(), 1u);
  EXPECT_EQ(handled.size(), 5001u);
}

TEST(CallRules, HandledEmptiesPast5000) {
  Writer w;
  HandledCalls handled;
  // Values 1 to 4999, none of which is the start of a call used below.
  for (std::int64_t i = 0; i < 4999; ++i) handled.add(i + 1);
  handle_calls({{10'000, 100}}, 10'000'000, handled, w.handlers());  // too old: added
  // Exactly 5000 is still kept, because the set must hold more than the limit to be emptied.
  EXPECT_EQ(handled.size(), 5000u);
  handle_calls({{20'000, 100}}, 10'000'000, handled, w.handlers());
  // The second call brought the size to 5001, and the clearing takes that new entry with it.
  EXPECT_EQ(handled.size(), 0u);
}

TEST(RadioReport, WritesSevenMembersInAlphabeticalOrder) {
  RadioReport r;
  r.os = "teamspeak-plugin";
  r.notice_seen = true;
  r.plugin_connected = true;
  r.armed = true;
  // The largest unsigned 64-bit value must be written digit for digit, which neither a signed
  // number nor a double could do.
  r.sent = 18446744073709551615u;
  EXPECT_EQ(report_json(r),
            R"({"armed":true,"available":true,"error":null,"notice_seen":true,"os":"teamspeak-plugin",)"
            R"("plugin_connected":true,"sent":18446744073709551615})");
  // Quotation marks inside the error must come out escaped for the report to stay valid JSON.
  r.error = "couldn't reach \"x\"";
  r.os = "windows";
  r.armed = false;
  r.sent = 0;
  EXPECT_EQ(report_json(r),
            R"({"armed":false,"available":true,"error":"couldn't reach \"x\"","notice_seen":true,"os":"windows",)"
            R"("plugin_connected":true,"sent":0})");
}

TEST(RadioReport, ErrorPrefersTheWritersOwnText) {
  EXPECT_EQ(report_error("boom", "HTTP 404"), "boom");
  EXPECT_EQ(report_error(std::nullopt, "HTTP 404"), "Tavro turned a clip away: HTTP 404");
  EXPECT_EQ(report_error(std::nullopt, std::nullopt), std::nullopt);
}

TEST(RadioReport, ScheduleRepeatsUnchangedReportsAfter120Seconds) {
  using Clock = std::chrono::steady_clock;
  // An hour past the clock's zero, so that subtracting 500 seconds below still gives a positive
  // time.
  const Clock::time_point t0{std::chrono::hours(1)};
  ReportSchedule<int> schedule;
  EXPECT_TRUE(schedule.due(1, t0));
  schedule.delivered(1, t0);
  // due() only asks and changes nothing, so these checks are independent of each other; only
  // delivered() moves the start of the 120 seconds.
  EXPECT_FALSE(schedule.due(1, t0 + std::chrono::seconds(119)));
  EXPECT_TRUE(schedule.due(1, t0 + std::chrono::seconds(120)));
  // A changed value is due at once, without waiting for the repeat time.
  EXPECT_TRUE(schedule.due(2, t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(schedule.due(1, t0 - std::chrono::seconds(500)));  // a clock that reads earlier
}

}  // namespace
}  // namespace tavro::radio
