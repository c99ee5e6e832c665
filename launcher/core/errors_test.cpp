/*
 * Checks that the builders give the page the right kind and message and write the log line that
 * goes with them. A LogCapture collects the lines logged while it lives, so the returned record
 * and the log are compared side by side. Expected lines start with the level padded to five
 * characters and a space, which is why "INFO" and "WARN" are followed by two spaces and "ERROR" by
 * one.
 */
#include "launcher/core/errors.h"

#include <gtest/gtest.h>

#include "launcher/core/test_state.h"

namespace tavro::core {
namespace {

TEST(UiErrors, ClassifiesFailuresAndLogsByKind) {
  struct Case {
    Error failure;
    UiError expected;
    // The exact lines expected, in order. An empty list means that the failure must log nothing,
    // as for a cancelled job.
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {Error("A", Error("B")), {"error", "A: B"}, {"ERROR A: B"}},
      {Error("A", Error("B", Error("C"))), {"error", "A: B: C"}, {"ERROR A: B: C"}},
      {unauthorized(),
       {"unauthorized", kUnauthorizedText},
       {std::string("INFO  signed out by the server: ") + kUnauthorizedText}},
      {unauthorized().context("loading the list"),
       {"unauthorized", "loading the list"},
       {"INFO  signed out by the server: loading the list"}},
      {cancelled(), {"cancelled", "cancelled"}, {}},
      {cancelled().context("signing in"), {"cancelled", "cancelled"}, {}},
      // A marker only named as an underlying cause is not looked for.
      {Error("couldn't reach X", unauthorized()),
       {"error", std::string("couldn't reach X: ") + kUnauthorizedText},
       {std::string("ERROR couldn't reach X: ") + kUnauthorizedText}},
      // The player reads a peer's own words, the log has the whole text;
      // context keeps the words, a failure caused by this one doesn't.
      {Error("loading X failed: HTTP 400 wrong code").with_player_words("wrong code"),
       {"error", "wrong code"},
       {"ERROR loading X failed: HTTP 400 wrong code"}},
      {Error("loading X failed: HTTP 400 wrong code").with_player_words("wrong code").context("linking"),
       {"error", "wrong code"},
       {"ERROR linking: loading X failed: HTTP 400 wrong code"}},
      {Error("sending", Error("loading X failed: HTTP 400 wrong code").with_player_words("wrong code")),
       {"error", "sending: loading X failed: HTTP 400 wrong code"},
       {"ERROR sending: loading X failed: HTTP 400 wrong code"}},
  };
  for (const auto& c : cases) {
    // A capture per case keeps the lines of one failure out of the next comparison.
    test::LogCapture capture;
    // ui_error takes its failure by value, so the case's own failure is still whole for the trace
    // text.
    EXPECT_EQ(ui_error(c.failure), c.expected) << c.failure.to_string();
    EXPECT_EQ(capture.lines(), c.log) << c.failure.to_string();
  }
}

TEST(UiErrors, AHugeTextIsCutForThePageAndTheLog) {
  // Each round adds 8 bytes, so the text ends at 1 MiB, far above the 8192-byte limit.
  std::string detail;
  while (detail.size() < (1u << 20)) detail += "d\xC3\xA9tail ";
  test::LogCapture capture;
  UiError e = ui_error(Error("loading the server list failed: HTTP 500 " + detail));
  // The 3 extra bytes are the "…" in UTF-8, so a cut message has at most 8195 bytes.
  EXPECT_LE(e.message.size(), 8192u + 3);
  EXPECT_EQ(e.message.rfind("loading the server list failed: HTTP 500 d\xC3\xA9tail", 0), 0u);
  EXPECT_EQ(e.message.substr(e.message.size() - 3), "\u2026");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0] == "ERROR " + e.message) << "the log line is the message as the page gets it";
  EXPECT_LE(error_status(detail).message.size(), 8192u + 3);
  EXPECT_LE(ui_error_with_kind("setup", detail).message.size(), 8192u + 3);
}

TEST(UiErrors, FixedRefusals) {
  test::LogCapture capture;
  EXPECT_EQ(ui_error_with_kind("setup", "choose a mods folder first"), (UiError{"setup", "choose a mods folder first"}));
  EXPECT_EQ(ui_error_with_kind("error", "a sync is already running"), (UiError{"error", "a sync is already running"}));
  EXPECT_EQ(error_status("x"), (UiError{"error", "x"}));
  EXPECT_EQ(sign_in_first(), (UiError{"unauthorized", "sign in first"}));
  // Four builders ran, but sign_in_first logs nothing, so three lines are left.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARN  choose a mods folder first",
                                                       "ERROR a sync is already running", "ERROR x"}));
  EXPECT_EQ(*json::to_compact(UiError{"setup", "m"}), R"({"kind":"setup","message":"m"})");
}

}  // namespace
}  // namespace tavro::core
