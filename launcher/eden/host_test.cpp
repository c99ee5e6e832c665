// The launcher's editor host: what the Eden workers see of its state.
#include "launcher/eden/host.h"

#include <gtest/gtest.h>

#include "launcher/core/test_state.h"
#include "launcher/game/test_steam.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;
using game::ArmaProfile;

// The default profile comes first and the names mix upper and lower case, so the cases can tell
// selection by name from the fallback to the default.
std::vector<ArmaProfile> profiles() {
  return {{"Rook", "/docs/Arma 3", true}, {"bravo", "/docs/Other/bravo", false}, {"Charlie", "/docs/Other/Charlie", false}};
}

std::vector<fs::path> dirs_of(std::initializer_list<const char*> folders) {
  std::vector<fs::path> out;
  for (const char* f : folders) {
    out.push_back(fs::path(f) / "mpmissions");
    out.push_back(fs::path(f) / "missions");
  }
  return out;
}

TEST(MissionsDirs, TheSelectedProfileComesFirst) {
  core::Settings s;
  struct Case {
    std::optional<std::string> profile;
    std::vector<ArmaProfile> profiles;
    std::vector<fs::path> dirs;
  };
  // "charlie" and "BRAVO" match whatever their case and move to the front, with the rest in their
  // old order. "gone" matches nothing, so the default leads. In the sixth case there is neither a
  // name nor a default, and the given order stands. No profiles give no folders, even with a name
  // set.
  const std::vector<Case> cases = {
      {std::nullopt, profiles(), dirs_of({"/docs/Arma 3", "/docs/Other/bravo", "/docs/Other/Charlie"})},
      {"charlie", profiles(), dirs_of({"/docs/Other/Charlie", "/docs/Arma 3", "/docs/Other/bravo"})},
      {"BRAVO", profiles(), dirs_of({"/docs/Other/bravo", "/docs/Arma 3", "/docs/Other/Charlie"})},
      {"gone", profiles(), dirs_of({"/docs/Arma 3", "/docs/Other/bravo", "/docs/Other/Charlie"})},
      {"Charlie", {profiles()[1], profiles()[2]}, dirs_of({"/docs/Other/Charlie", "/docs/Other/bravo"})},
      {std::nullopt, {profiles()[2], profiles()[1]}, dirs_of({"/docs/Other/Charlie", "/docs/Other/bravo"})},
      {"Rook", {}, {}},
  };
  for (const auto& c : cases) {
    s.arma_profile = c.profile;
    EXPECT_EQ(missions_dirs_for(s, c.profiles), c.dirs) << c.profile.value_or("(none)");
  }
  // The two names are the small and the capital form of one accented letter, bytes C3 A9 and C3
  // 89. As they don't match, the default profile "x" comes first.
  s.arma_profile = "\xC3\xA9";  // only ASCII letters fold
  EXPECT_EQ(missions_dirs_for(s, {{"\xC3\x89", "/e", false}, {"x", "/x", true}}), dirs_of({"/x", "/e"}));
}

TEST(EdenHost, BackupsAndReviewsLieBesideTheSettings) {
  EXPECT_EQ(backups_dir_for("/cfg/settings.json"), fs::path("/cfg/eden-backups"));
  EXPECT_EQ(reviews_path_for("/cfg/eden-backups"), fs::path("/cfg/eden-reviews.json"));
  EXPECT_EQ(backups_dir_for("settings.json"), fs::path("eden-backups"));
  EXPECT_EQ(reviews_path_for("eden-backups"), fs::path("eden-backups/eden-reviews.json"));
}

// The steps build on one another: each changes a single condition on the same host, so the answer
// that follows can be put down to that change. The log is captured from before the first call
// because asking without a community or a sign-in has to stay silent.
TEST(EdenHost, ClientOnlyWithAnEdenSwitchAndASignIn) {
  core::test::TestState t;
  auto host = app_eden_host(t.state);
  core::test::LogCapture log;
  EXPECT_FALSE(host->client()) << "no community";
  ASSERT_TRUE(t.state->change_settings([](core::Settings& s) { s.base_url = "https://c.example"; }).ok());
  EXPECT_FALSE(host->client()) << "not signed in";
  t.tokens->tokens["https://c.example"] = "tok";
  auto api = host->client();
  ASSERT_TRUE(api) << "guided reviews are on by default";
  EXPECT_EQ(api->token, "tok");
  EXPECT_FALSE(host->tools_enabled());
  ASSERT_TRUE(t.state->change_settings([](core::Settings& s) { s.eden_reviews = false; }).ok());
  EXPECT_FALSE(host->client()) << "both switches off";
  // Reviews are still off at this point, so the client comes back through the tools switch alone.
  ASSERT_TRUE(t.state->change_settings([](core::Settings& s) { s.eden_bridge = true; }).ok());
  EXPECT_TRUE(host->client());
  EXPECT_TRUE(host->tools_enabled());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(host->backups_dir(), t.dir.path() / "config/eden-backups");
  EXPECT_EQ(host->reviews_path(), t.dir.path() / "config/eden-reviews.json");
}

TEST(EdenHost, MissionsFoldersComeFromTheGamesProfiles) {
  game::test::SteamHome h;
  fs::path steam = h.native_steam();
  fs::path exe = h.install_arma(steam);
  fs::path docs = h.make_prefix(steam) / "pfx/drive_c/users/steamuser/Documents";
  fs::create_directories(docs / "Arma 3");
  // The folder name carries the profile's name percent-encoded: "Night%20Owl" stands for "Night
  // Owl", which the setting "night owl" matches without regard to case. The resulting paths keep
  // the encoded form, as that is the folder on disk.
  fs::create_directories(docs / "Arma 3 - Other Profiles/Night%20Owl");
  core::Settings s;
  s.arma_exe = exe.string();
  s.arma_profile = "night owl";
  core::test::TestState t(s);
  auto host = app_eden_host(t.state);
  EXPECT_EQ(host->missions_dirs(),
            (std::vector<fs::path>{docs / "Arma 3 - Other Profiles/Night%20Owl/mpmissions",
                                   docs / "Arma 3 - Other Profiles/Night%20Owl/missions", docs / "Arma 3/mpmissions",
                                   docs / "Arma 3/missions"}));
  // Clearing the name on the same host brings the default profile's folders back to the front.
  ASSERT_TRUE(t.state->change_settings([](core::Settings& c) { c.arma_profile.reset(); }).ok());
  EXPECT_EQ(host->missions_dirs().front(), docs / "Arma 3/mpmissions") << "read afresh at every call";
}

}  // namespace
}  // namespace tavro::eden
