// The service commands against the fake community service.
#include "launcher/service/commands.h"

#include <gtest/gtest.h>

#include "launcher/core/errors.h"
#include "launcher/service/command_fixture.h"
#include "launcher/service/test_server.h"

namespace tavro::service {
namespace {

using namespace std::chrono_literals;
using test::Community;
using test::Fault;
using test::ui_error;

// The passwords "joinpw" and "tspw" share "pw", which occurs nowhere else in the list, so one text
// search of a reply finds either of them leaking. The second server leaves out mods and teamspeak,
// which must still decode.
const std::string kServers = R"({"community":"Renamed","logs_request":"please","servers":[
  {"id":1,"name":"Main","host":"h","port":2302,"state":"running","password":"joinpw","mods":[],
   "teamspeak":{"host":"ts","port":9987,"password":"tspw"}},
  {"id":2,"name":"Open","host":"h","port":2402,"state":"stopped","password":""}]})";

// ---- servers ----

TEST(ServersCommand, TheListGoesOutWithoutPasswordsAndTheNameIsKept) {
  // servers() hands logs_request to the fixture's hook and saves the community's name before it
  // answers, so both are checked outside the reply. The reply itself carries password_shared in
  // place of the passwords.
  Community c;
  c.fake.set_body("/servers", kServers);
  auto [ok, reply] = c.call("servers");
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["community"], "Renamed");
  EXPECT_FALSE(reply.contains("logs_request"));
  EXPECT_EQ(reply.dump().find("pw"), std::string::npos);
  EXPECT_EQ(reply["servers"][0]["password_shared"], true);
  EXPECT_EQ(reply["servers"][1]["password_shared"], false);
  EXPECT_TRUE(reply["servers"][0]["teamspeak"]["password"].is_null());
  EXPECT_EQ(c.saved().community, "Renamed");
  EXPECT_EQ(c.logs_requests, std::vector<std::string>{"please"});
  EXPECT_EQ(c.fake.last("/servers")->header("Authorization"), "Bearer tok");
  // The cached list still has the passwords the game start needs.
  auto api = core::signed_in_api(c.state());
  EXPECT_EQ(core::find_server(c.state(), *api, 1)->password, "joinpw");
}

TEST(ServersCommand, ListsAtMostTwoSecondsOldComeFromTheCache) {
  Community c;
  c.fake.set_body("/servers", kServers);
  ASSERT_TRUE(c.call("servers").first);
  // Exactly 2 s is still fresh enough: the limit that servers() passes to fetch_servers is
  // inclusive.
  c.t.now += 2s;
  ASSERT_TRUE(c.call("servers").first);
  EXPECT_EQ(c.requests("/servers"), 1u);
  EXPECT_EQ(c.logs_requests.size(), 2u) << "the staff's request is passed on from the cache too";
  // The list is now 2.001 s old, so it is fetched again and its age counts from this moment.
  c.t.now += 1ms;
  ASSERT_TRUE(c.call("servers").first);
  EXPECT_EQ(c.requests("/servers"), 2u);
  // A lookup of one server accepts the same list for 10 s.
  c.t.now += 9s;
  // The second list is 9 s old here: too old for the servers command, but within what find_server
  // accepts, so the request count stays at 2.
  auto api = core::signed_in_api(c.state());
  ASSERT_TRUE(core::find_server(c.state(), *api, 2).ok());
  EXPECT_EQ(c.requests("/servers"), 2u);
}

// servers() calls change_settings only when the name differs from the saved one. The fixture
// writes no settings file itself, so a missing file shows that nothing was saved.
TEST(ServersCommand, AnUnchangedNameWritesNothing) {
  Community c;
  core::Settings s = c.initial();
  s.community = "Renamed";
  c.rebuild(s);
  c.fake.set_body("/servers", kServers);
  ASSERT_TRUE(c.call("servers").first);
  EXPECT_FALSE(std::filesystem::exists(c.state().settings_path()));
}

TEST(ServersCommand, WithoutSignInNothingIsAsked) {
  Community c(false);
  EXPECT_EQ(c.call("servers"), std::make_pair(false, ui_error("unauthorized", "sign in first")));
  // Empty settings have no community address, and that is reported ahead of the missing sign-in.
  // Both refusals come from signed_in_api, before any request is made.
  c.rebuild(core::Settings{});
  EXPECT_EQ(c.call("servers"), std::make_pair(false, ui_error("setup", "choose your community first")));
  EXPECT_EQ(c.requests("/servers"), 0u);
}

// The first call still sends the stored token and is refused, which makes service_failure drop the
// token and the player. The second call then stops in signed_in_api with a different message, so
// the service has seen one request in all.
TEST(ServersCommand, ARefusedTokenForgetsTheSession) {
  Community c;
  c.fake.revoke_tokens();
  EXPECT_EQ(c.call("servers"), std::make_pair(false, ui_error("unauthorized", core::kUnauthorizedText)));
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 0u);
  EXPECT_FALSE(c.saved().player);
  EXPECT_FALSE(core::app_snapshot(c.state()).signed_in);
  EXPECT_EQ(c.call("servers"), std::make_pair(false, ui_error("unauthorized", "sign in first")));
  EXPECT_EQ(c.requests("/servers"), 1u);
}

TEST(ServersCommand, OtherFailuresKeepTheSessionAndTheCachedList) {
  Community c;
  c.fake.set_body("/servers", kServers);
  ASSERT_TRUE(c.call("servers").first);
  // Three seconds put the cached list past the 2 s limit, so the next call has to ask the service
  // and meets the fault.
  c.t.now += 3s;
  c.fake.fault("/servers", Fault::reply(500, R"({"error":"maintenance"})"));
  EXPECT_EQ(c.call("servers"),
            std::make_pair(false, ui_error("error", "loading the server list failed: HTTP 500 maintenance")));
  // The status is 200 but the server has no name, so the failure comes from decoding the body. It
  // must not replace the cached list either.
  c.fake.fault("/servers", Fault::reply(200, R"({"community":"C","servers":[{"id":1}]})"));
  auto [ok, reply] = c.call("servers");
  EXPECT_FALSE(ok);
  // rfind with position 0 matches only at the start of the message; whatever follows the field's
  // name is left open.
  EXPECT_EQ(reply["message"].get<std::string>().rfind("error decoding response body: missing field `name`", 0), 0u)
      << reply.dump();
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 1u);
  EXPECT_TRUE(c.saved().player);
  // The older list is still there for a caller that accepts it.
  auto api = core::signed_in_api(c.state());
  EXPECT_TRUE(core::find_server(c.state(), *api, 1).ok());
}

// ---- community address ----

TEST(AddressCommands, CheckUrlAnswersTheAddressAndTheInfo) {
  // Works signed out, since check_url asks for /info without a token. Spaces and trailing slashes
  // are trimmed from the address, the unknown field "x" is dropped, and a launcher given as plain
  // text reads as null.
  Community c(false);
  c.fake.set_body("/info", R"({"name":"Fake","enabled":false,"api_version":2,"launcher":"soon","x":1})");
  auto [ok, reply] = c.call("check_url", R"({"url":"  )" + c.address + R"(/// "})");
  ASSERT_TRUE(ok) << reply.dump();
  // The whole text is compared, so the order of the keys and the values given to absent fields
  // count too.
  EXPECT_EQ(reply.dump(), R"({"base_url":")" + c.address +
                              R"(","info":{"name":"Fake","enabled":false,"api_version":2,"tavro_version":"","launcher":null,"sso_label":null}})");
  EXPECT_FALSE(std::filesystem::exists(c.state().settings_path())) << "check_url changes nothing";
}

TEST(AddressCommands, CheckUrlFailures) {
  Community c;
  // The url is pasted into the JSON as it is, so a quote or backslash in it would have to be
  // escaped by the caller.
  auto check = [&](const std::string& url) { return c.call("check_url", R"({"url":")" + url + R"("})"); };
  EXPECT_EQ(check(" / "), std::make_pair(false, ui_error("error", "enter your community's Tavro address")));
  EXPECT_EQ(check("ftp://files.example"), std::make_pair(false, ui_error("error", "the address must start with https://")));
  c.fake.fault("/info", Fault::reply(404));
  EXPECT_EQ(check(c.address), std::make_pair(false, ui_error("error", "the community info isn't available (the launcher "
                                                                       "may be turned off on this server)")));
  c.fake.fault("/info", Fault::reply(401));
  // The text is the same as for a refused token, but the request carried none: check_url passes
  // the error through or_ui, not service_failure, so the sign-in stays.
  EXPECT_EQ(check(c.address), std::make_pair(false, ui_error("unauthorized", core::kUnauthorizedText)));
  EXPECT_EQ(c.t.tokens->tokens.count(c.address), 1u) << "a refused /info forgets nothing";
  EXPECT_TRUE(c.state().current_settings().player);
}

TEST(AddressCommands, AnAddressReadTwoWaysReachesOnlyTheHostThatWasChecked) {
  // Read as a browser reads it, the address names the fake community; read
  // naively, a listener on another port of 0.0.0.0.
  Community c;
  test::TestServer elsewhere;
  elsewhere.on("GET", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"Elsewhere","enabled":true,"api_version":1})", "application/json");
  });
  std::string twofold = "http://127.0.0.1:" + std::to_string(c.fake.port()) + "\\\\@0.0.0.0:" +
                        std::to_string(elsewhere.port());
  c.fake.set_body("/info", R"({"name":"Fake","enabled":true,"api_version":1})");
  c.call("save_url", R"({"url":")" + twofold + R"("})");
  // Unlike save_url, me sends the player's token, so this call would show the token going to the
  // wrong host.
  c.call("me");
  // The message is evaluated only when the expectation fails, so seen()[0] isn't read from an
  // empty list.
  EXPECT_TRUE(elsewhere.seen().empty()) << "reached " << elsewhere.seen()[0].path << " with "
                                        << elsewhere.seen()[0].header("Authorization");
  EXPECT_GE(c.fake.requests().size(), 1u) << "the checked host was asked";
}

TEST(AddressCommands, SaveUrlKeepsThePlayerOnlyForTheSameAddress) {
  Community c;
  c.fake.set_body("/info", R"({"name":"Now Named","enabled":false,"api_version":1})");
  // The trailing slash is removed before save_url compares addresses, so this counts as the
  // address already saved and the player stays.
  auto [ok, snapshot] = c.call("save_url", R"({"url":")" + c.address + R"(/"})");
  ASSERT_TRUE(ok) << snapshot.dump();
  EXPECT_EQ(snapshot["settings"]["base_url"], c.address);
  EXPECT_EQ(snapshot["settings"]["community"], "Now Named");
  EXPECT_EQ(snapshot["signed_in"], true) << "the stored token of this address still counts";
  EXPECT_EQ(c.saved().player, c.initial().player);

  // This reaches the same fake service, but save_url compares text: the capitals are kept and the
  // address differs from the saved one. The player is reset, and the token stored under the old
  // address no longer applies.
  std::string loud = "HTTP://LOCALHOST:" + std::to_string(c.fake.port());
  ASSERT_TRUE(c.call("save_url", R"({"url":")" + loud + R"("})").first);
  EXPECT_EQ(c.saved().base_url, loud);
  EXPECT_FALSE(c.saved().player) << "another text is another community";
  EXPECT_FALSE(core::app_snapshot(c.state()).signed_in);
}

TEST(AddressCommands, SaveUrlThatCannotSaveStillChangesTheState) {
  Community c;
  // The configuration folder is a file: no settings file can be written.
  std::filesystem::create_directories(c.t.dir.path());
  // A plain file named config stands where the settings folder should be, so saving fails while
  // the /info request before it succeeds.
  c.t.dir.write("config", "");
  auto [ok, reply] = c.call("save_url", R"({"url":")" + c.address + R"(/"})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply["kind"], "error");
  // The call reports the failed save, yet the running state already has the name from /info.
  EXPECT_EQ(core::app_snapshot(c.state()).settings.community, "Fake Community");
}

TEST(AddressCommands, SaveUrlFailsWithoutChangingAnything) {
  Community c;
  // A negative api_version can't be decoded, so save_url returns before it reaches
  // change_settings, and the settings are compared as a whole to show that none of them moved.
  c.fake.fault("/info", Fault::reply(200, R"({"name":"C","enabled":true,"api_version":-1})"));
  auto [ok, reply] = c.call("save_url", R"({"url":")" + c.address + R"("})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply["message"].get<std::string>().rfind("error decoding response body", 0), 0u);
  EXPECT_EQ(c.state().current_settings(), c.initial());
}

}  // namespace
}  // namespace tavro::service
