/*
 * Checks the exact text status_text gives for a chosen mix of launcher, sign-in, server and game
 * state. Each case is a View that names only the fields it changes; text_of copies it onto a
 * DirectState and returns the finished text. Whole strings are compared, so wording, order and
 * blank lines all count. One test covers which headline wins, the other the paragraphs that follow
 * it.
 */
#include <gtest/gtest.h>

#include "radio_plugin/src/direct.h"

namespace tavro::radio {
namespace {

struct View {
  bool launcher_active = false;
  bool signed_in = true;
  // Unset differs from false here: with enabled and verified true but consent unset, the expected
  // headline is the one about waiting to hear.
  std::optional<bool> enabled = std::nullopt;
  std::optional<bool> consent = std::nullopt;
  bool verified = false;
  bool armed = false;
  std::uint64_t sent = 0;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> refused = std::nullopt;
};

// A field added to View must be copied here as well, or its cases would run on the state's own
// default.
std::string text_of(const View& v) {
  DirectState s("https://c.example", nullptr, nullptr, nullptr);
  s.launcher_active = v.launcher_active;
  s.signed_in = v.signed_in;
  s.enabled = v.enabled;
  s.consent = v.consent;
  s.verified = v.verified;
  s.armed = v.armed;
  s.sent = v.sent;
  s.error = v.error;
  s.refused = v.refused;
  return status_text(s);
}

TEST(StatusWindow, HeadlineByTheFirstThatHolds) {
  struct Case {
    View view;
    std::string text;
  };
  // Several conditions hold at once in some cases to pin the order: enabled and consent both false
  // must give the text for enabled.
  const Case cases[] = {
      {{.launcher_active = true, .signed_in = false}, "The Tavro launcher is running, so it's sending your radio calls."},
      {{.signed_in = false, .enabled = true, .consent = true, .verified = true, .armed = true},
       "Not signed in. Choose Plugins, Tavro radio transcripts, Sign in to send my radio calls."},
      {{.enabled = false, .consent = false}, "Signed in, but Ostrel isn't taking radio calls at the moment."},
      {{.enabled = true, .consent = false}, "Signed in, but your radio transcripts setting on the website is off, so nothing is kept or sent."},
      {{.enabled = true, .consent = true, .verified = false, .armed = true},
       "Signed in, but your Steam account isn't confirmed. Sign in again."},
      // Right after a sign-in: everything unknown, not verified.
      {{}, "Signed in, but your Steam account isn't confirmed. Sign in again."},
      {{.enabled = true, .consent = true, .verified = true, .armed = true},
       "On: you're on a Ostrel server, so your radio calls are being sent."},
      {{.enabled = true, .consent = true, .verified = true},
       "On, and waiting: calls are only sent while you're on a Ostrel game server."},
      {{.enabled = true, .verified = true}, "Signed in, and waiting to hear from Ostrel's server."},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.view), c.text);
}

TEST(StatusWindow, MoreParagraphsFollowAnyHeadline) {
  EXPECT_EQ(text_of({.launcher_active = true, .signed_in = false, .sent = 1}),
            "The Tavro launcher is running, so it's sending your radio calls.\n\n"
            "Radio calls sent since TeamSpeak started: 1.");
  // The error paragraph comes before the refused one, and a sent count of 0 adds no paragraph.
  EXPECT_EQ(text_of({.enabled = true, .consent = true, .verified = true, .error = "boom", .refused = "HTTP 413 too long"}),
            "On, and waiting: calls are only sent while you're on a Ostrel game server.\n\nProblem: boom\n\n"
            "Tavro turned the last call away: HTTP 413 too long");
  EXPECT_EQ(text_of({.signed_in = false}),
            "Not signed in. Choose Plugins, Tavro radio transcripts, Sign in to send my radio calls.");
}

}  // namespace
}  // namespace tavro::radio
