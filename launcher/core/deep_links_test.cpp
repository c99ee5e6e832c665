/*
 * Checks how a join link travels from a second start or a facility event to the pending link, the
 * window and the page. The tests call the delivery functions with a shell that records its calls,
 * then compare the ordered steps and take the pending link out of the state. Taking empties the
 * slot, so a further take shows that nothing is left.
 */
#include "launcher/core/deep_links.h"

#include <gtest/gtest.h>

#include "launcher/core/app_state.h"
#include "launcher/core/test_state.h"

namespace tavro::core {
namespace {

// Records what reaches the shell, in order.
class SequenceApp : public AppHandle {
 public:
  // Events and window calls go into one list, so a test can compare their order relative to each
  // other.
  void emit(std::string_view event, std::string payload) override {
    steps.push_back(std::string(event) + " " + payload);
  }
  void show_main_window() override { steps.push_back("show"); }
  void exit(int code) override { steps.push_back("exit " + std::to_string(code)); }
  std::vector<std::string> steps;
};

const char* kLink = "tavro://join?server=7&community=play.example.org";
const char* kOther = "tavro://join?session=s-1";

struct DeepLinks : ::testing::Test {
  void SetUp() override {
    // Skipping returns from SetUp at once and keeps the test body from running, so the dereference
    // on the next line never meets an empty result.
    if (!game::parse_join_link(kLink)) GTEST_SKIP() << "join links aren't parsed in this build yet";
    link = *game::parse_join_link(kLink);
    other = *game::parse_join_link(kOther);
  }
  std::string emitted(const game::JoinLink& l) { return "join-link " + *json::to_compact(l); }

  test::TestState fixture;
  // A borrowed pointer: the fixture keeps ownership, and gtest builds a new fixture object for
  // each test, so no pending link carries over.
  AppState* state() { return fixture.state.get(); }
  SequenceApp app;
  game::JoinLink link, other;
};

TEST_F(DeepLinks, DeliveryStoresThenShowsThenEmits) {
  emit_join_link(app, state(), link);
  EXPECT_EQ(app.steps, (std::vector<std::string>{"show", emitted(link)}));
  EXPECT_EQ(state()->take_join_link(), link);
}

TEST_F(DeepLinks, ANewLinkReplacesOneNotTakenYet) {
  emit_join_link(app, state(), link);
  emit_join_link(app, state(), other);
  EXPECT_EQ(state()->take_join_link(), other);
  EXPECT_EQ(state()->take_join_link(), std::nullopt);
}

// Two arguments with a tavro URL last also form a facility payload, so the link goes out once
// through on_deep_link_urls and once from the scan of the arguments. The second store overwrites
// the first with the same link.
TEST_F(DeepLinks, ASecondStartWithOnlyAJoinLinkDeliversItTwice) {
  on_second_instance(app, state(), {"/opt/tavro", kLink}, "/");
  EXPECT_EQ(app.steps, (std::vector<std::string>{"show", emitted(link), "show", emitted(link)}));
  EXPECT_EQ(state()->take_join_link(), link);
}

// Four arguments give no facility payload, which needs exactly two, so only the scan delivers. It
// stops at kOther and never reaches kLink.
TEST_F(DeepLinks, AmongSeveralArgumentsOnlyTheFirstJoinLinkIsDeliveredOnce) {
  on_second_instance(app, state(), {"/opt/tavro", "--flag", kOther, kLink}, "/");
  EXPECT_EQ(app.steps, (std::vector<std::string>{"show", emitted(other)}));
}

TEST_F(DeepLinks, ASecondStartWithoutJoinLinkOnlyShowsTheWindow) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"/opt/tavro"}, {"/opt/tavro", "--verbose", "https://example.org"}, {"/opt/tavro", "tavro://nothing"}}) {
    app.steps.clear();
    on_second_instance(app, state(), args, "/");
    EXPECT_EQ(app.steps, std::vector<std::string>{"show"}) << args.back();
  }
  EXPECT_EQ(state()->take_join_link(), std::nullopt);
}

// With a null state the facility step is skipped, which leaves one delivery where the same
// arguments otherwise give two.
TEST_F(DeepLinks, BeforeTheStateExistsTheLinkStillShowsAndEmitsOnce) {
  on_second_instance(app, nullptr, {"/opt/tavro", kLink}, "/");
  EXPECT_EQ(app.steps, (std::vector<std::string>{"show", emitted(link)}));
  EXPECT_EQ(state()->take_join_link(), std::nullopt);
}

TEST_F(DeepLinks, FacilityEventDeliversTheFirstJoinLinkOnly) {
  on_deep_link_urls(app, state(), std::string("[\"https://example.org\",\"") + kOther + "\",\"" + kLink + "\"]");
  EXPECT_EQ(app.steps, (std::vector<std::string>{"show", emitted(other)}));
}

TEST_F(DeepLinks, FacilityEventsWithoutJoinLinkOrUnreadableDoNothing) {
  // A bare string and an array holding a number fail to decode as a list of texts. One entry
  // without a scheme discards the whole array, even with a join link after it.
  for (std::string payload : {R"(["https://example.org","tavro://nothing"])", R"([])", R"("tavro://join?server=7")",
                              R"(["tavro://join?server=7", 3])", R"(["no url at all", "tavro://join?server=7"])",
                              "not json"}) {
    on_deep_link_urls(app, state(), payload);
    EXPECT_TRUE(app.steps.empty()) << payload;
  }
  EXPECT_EQ(state()->take_join_link(), std::nullopt);
}

TEST(DeepLinkFacility, OnlyALoneSchemeUrlBecomesItsEvent) {
  EXPECT_EQ(facility_new_url_payload({"/opt/tavro", "tavro://join?server=7"}), R"(["tavro://join?server=7"])");
  // The scheme is compared in lower case, yet the payload keeps the argument's own spelling.
  EXPECT_EQ(facility_new_url_payload({"/opt/tavro", "TAVRO:join?server=7"}), R"(["TAVRO:join?server=7"])");
  EXPECT_EQ(facility_new_url_payload({"/opt/tavro"}), "");
  EXPECT_EQ(facility_new_url_payload({"/opt/tavro", "https://example.org"}), "");
  // A hyphen may be part of a scheme, so this one reads as "tavro-app" and doesn't equal "tavro".
  EXPECT_EQ(facility_new_url_payload({"/opt/tavro", "tavro-app://localhost/"}), "");
  EXPECT_EQ(facility_new_url_payload({"/opt/tavro", "tavro://a", "tavro://b"}), "");
  EXPECT_EQ(facility_start_links({"/opt/tavro", "tavro://join?server=7"}),
            std::vector<std::string>{"tavro://join?server=7"});
  EXPECT_TRUE(facility_start_links({"/opt/tavro", "--automation"}).empty());
}

}  // namespace
}  // namespace tavro::core
