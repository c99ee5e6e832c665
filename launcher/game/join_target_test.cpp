/*
 * Resolves links against a fake online service that holds three servers and three sessions, then
 * checks the chosen server, the title, the refusals and the JSON command. Cases within a test
 * share one launcher state, so a server list fetched by one resolve can serve the next. The
 * request counts kept by the fake show which steps ran.
 */
#include "launcher/game/join_target.h"

#include <gtest/gtest.h>

#include "launcher/core/log.h"
#include "launcher/game/game_commands.h"
#include "launcher/game/online_fixture.h"

namespace tavro::game {
namespace {

using tavro::test::Fault;

// Servers 1 and 8 differ in name only by case, so "alpha one" fits both and list order decides: 1.
constexpr const char* kServers = R"({"community":"C","servers":[
  {"id":1,"name":"Alpha One","host":"a","port":2302,"state":"online"},
  {"id":7,"name":"Main","host":"m","port":2302,"state":"online"},
  {"id":8,"name":"ALPHA ONE","host":"b","port":2302,"state":"online"}]})";
// Sessions 100 and 101 share op-1; taking the later one would give server 1 instead of 7. op-2 has
// no title and points at server 99, which kServers lacks, so it serves both the fallback and the
// null title cases.
constexpr const char* kSessions = R"({"timezone":"UTC","sessions":[
  {"id":100,"remote_id":"op-1","title":"Operation One","starts_at":"2026-01-01T18:00:00Z","server_id":7},
  {"id":101,"remote_id":"op-1","title":"Shadowed","starts_at":"2026-01-01T18:00:00Z","server_id":1},
  {"id":102,"remote_id":"op-2","starts_at":"2026-01-01T18:00:00Z","server_id":99}]})";

struct Join : ::testing::Test, test::Online {
  Join() {
    fake.set_body("/servers", kServers);
    fake.set_body("/sessions", kSessions);
  }
  core::UiResult<JoinTarget> resolve(JoinLink link) { return resolve_join_link(*state, link); }
};

TEST_F(Join, ServerRules) {
  struct Case {
    const char* name;
    JoinLink link;
    std::optional<std::int64_t> server;
  };
  // The links are written in the order session, server text, community.
  const Case cases[] = {
      {"by id", {std::nullopt, "7", std::nullopt}, 7},
      {"by name, ASCII case aside, first listed", {std::nullopt, "alpha one", std::nullopt}, 1},
      {"an id is written without leading zeros", {std::nullopt, "007", std::nullopt}, std::nullopt},
      {"the session's server wins over the server text", {"op-1", "1", std::nullopt}, 7},
      {"a session whose server isn't listed falls back", {"op-2", "Main", std::nullopt}, 7},
      {"an unknown session falls back", {"op-9", "7", std::nullopt}, 7},
      {"a session alone that finds nothing", {"op-2", std::nullopt, std::nullopt}, std::nullopt},
      {"neither session nor server", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve(c.link);
    if (c.server) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->server_id, *c.server);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (core::UiError{"error",
                                          "The server that link joins isn't published to the launcher. "
                                          "Ask an admin to check it on Tavro."}));
    }
  }
  EXPECT_EQ(fake.count("/servers"), 1u) << "the list is reused within 10 s";
}

TEST_F(Join, SessionTitle) {
  EXPECT_EQ(resolve({"op-1", std::nullopt, std::nullopt}).value(), (JoinTarget{7, "Operation One"}))
      << "only the first session of that remote id counts";
  EXPECT_EQ(resolve({"op-2", "1", std::nullopt}).value(), (JoinTarget{1, std::nullopt})) << "a session without a title";
  // Earlier resolves in this test have already asked for sessions, so the check compares with this
  // count instead of zero.
  std::size_t sessions_asked = fake.count("/sessions");
  EXPECT_EQ(resolve({std::nullopt, "Main", std::nullopt}).value(), (JoinTarget{7, std::nullopt}));
  EXPECT_EQ(fake.count("/sessions"), sessions_asked) << "no sessions request without a session";

  // Without sessions op-1 can't lead to server 7, so the server text "1" decides.
  fake.fault("/sessions", Fault::reply(500, R"({"error":"down"})"));
  EXPECT_EQ(resolve({"op-1", "1", std::nullopt}).value(), (JoinTarget{1, std::nullopt}))
      << "failed sessions count as none";
}

TEST_F(Join, CommunityMustMatch) {
  auto r = resolve({std::nullopt, "7", "example.org"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "That link is for example.org, but this launcher is set up for " + address +
                                   ". Change community in Settings to use it.");
  // No list request means the community was compared first.
  EXPECT_EQ(fake.count("/servers"), 0u);
  // The bare host is enough to match the configured address.
  EXPECT_EQ(resolve({std::nullopt, "7", "127.0.0.1"}).value().server_id, 7);
}

TEST_F(Join, SignInAndListFailures) {
  t.tokens->tokens.clear();
  EXPECT_EQ(resolve({std::nullopt, "7", std::nullopt}).error(), (core::UiError{"unauthorized", "sign in first"}));
  // A stored token gets past the local check, so the refusal now comes from the service.
  t.tokens->tokens[address] = "tok";
  fake.revoke_tokens();
  EXPECT_EQ(resolve({std::nullopt, "7", std::nullopt}).error().kind, "unauthorized");
  EXPECT_EQ(t.tokens->removed, std::vector<std::string>{address}) << "a refused token is forgotten";
  // Empty settings name no community, and that is reported before sign-in.
  rebuild({});
  EXPECT_EQ(resolve({std::nullopt, "7", std::nullopt}).error(),
            (core::UiError{"setup", "choose your community first"}));
}

TEST_F(Join, CommandTakesBothShapes) {
  core::CommandTable table;
  register_game_commands(table, {});
  // The array form is positional and needs all three entries, so the two-entry call below fails.
  // The object form may leave keys out and carry unknown ones.
  EXPECT_EQ(core::test::call(table, *state, "resolve_join_link", R"({"link":["op-1",null,null]})"),
            std::make_pair(true, std::string(R"({"server_id":7,"session_title":"Operation One"})")));
  EXPECT_EQ(core::test::call(table, *state, "resolve_join_link", R"({"link":{"server":"Main","extra":1}})"),
            std::make_pair(true, std::string(R"({"server_id":7,"session_title":null})")));
  EXPECT_FALSE(core::test::call(table, *state, "resolve_join_link", R"({"link":["op-1",null]})").first);
}

}  // namespace
}  // namespace tavro::game
