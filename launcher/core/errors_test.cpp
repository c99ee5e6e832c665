#include "launcher/core/errors.h"

#include <gtest/gtest.h>

#include "launcher/core/test_state.h"

namespace tavro::core {
namespace {

TEST(UiErrors, ClassifiesFailuresAndLogsByKind) {
  struct Case {
    Error failure;
    UiError expected;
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
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    EXPECT_EQ(ui_error(c.failure), c.expected) << c.failure.to_string();
    EXPECT_EQ(capture.lines(), c.log) << c.failure.to_string();
  }
}

TEST(UiErrors, FixedRefusals) {
  test::LogCapture capture;
  EXPECT_EQ(ui_error_with_kind("setup", "choose a mods folder first"), (UiError{"setup", "choose a mods folder first"}));
  EXPECT_EQ(ui_error_with_kind("error", "a sync is already running"), (UiError{"error", "a sync is already running"}));
  EXPECT_EQ(error_status("x"), (UiError{"error", "x"}));
  EXPECT_EQ(sign_in_first(), (UiError{"unauthorized", "sign in first"}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARN  choose a mods folder first",
                                                       "ERROR a sync is already running", "ERROR x"}));
  EXPECT_EQ(*json::to_compact(UiError{"setup", "m"}), R"({"kind":"setup","message":"m"})");
}

}  // namespace
}  // namespace tavro::core
