// The strict reading of the service's records and the forms written for the page.
#include <gtest/gtest.h>

#include <functional>

#include "launcher/service/account_requests.h"
#include "launcher/service/community_requests.h"
#include "launcher/service/server_records.h"

namespace tavro::service {
namespace {

// One body and what reading it must give. `error_part` counts only when `check` is empty; left
// empty as well, it lets any failure pass.
struct Case {
  std::string body;
  // Empty: the read must fail. Otherwise a check of the record read.
  std::function<bool(const json::Out&)> check;
  std::string error_part = "";
};

// Reads each body as T, then checks the record as written back to JSON. The checks therefore see
// the written form, where an absent optional member shows as null and a defaulted string as "".
template <class T>
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = json::from_text<T>(c.body);
    // An empty std::function tests as false, which is how `{}` in a table row asks for a failed
    // read.
    if (!c.check) {
      EXPECT_FALSE(r.ok()) << c.body;
      if (!r.ok() && !c.error_part.empty()) {
        EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos)
            << c.body << " -> " << r.error().to_string();
      }
      continue;
    }
    // ASSERT leaves this function, not the calling test: the rows after a body that wrongly failed
    // go unchecked, while a test with several tables still goes on to its next one.
    ASSERT_TRUE(r.ok()) << c.body << " -> " << r.error().to_string();
    json::Out written = json::write_value(*r);
    EXPECT_TRUE(c.check(written)) << c.body << " -> " << written.dump();
  }
}

// A reply with one server whose members are `server_members` (after the
// required ones) and `rest` after the servers list.
std::string servers(const std::string& server_members, const std::string& rest = "") {
  // The server object is still open where `server_members` goes in, so that text must be empty or
  // begin with a comma; the same holds for `rest` in the outer object.
  return R"({"community":"C","servers":[{"id":1,"name":"N","host":"h","port":2302,"state":"running")" +
         server_members + "}]" + rest + "}";
}
// The mod lacks `downloadable`, so a row either adds it or, with an empty `mod`, tests that its
// absence fails the whole reply.
std::string one_mod(const std::string& mod) { return servers(R"(,"mods":[{"id":9,"name":"M","folder":"@m")" + mod + "}]"); }

// Optional members differ in how strict they are. An `update_request` or `logs_request` of the
// wrong shape reads as null and the rest of the list survives, while a number for `help_url` fails
// the reply. Leniency ends at broken JSON: `[1,` fails even inside `logs_request`. Numbers are
// held to their type, so port 70000 is over the 65535 of a u16 and an id of 1.0 is no integer, yet
// a mod size of -4 is kept as it came.
TEST(Records, ServerListReadingRules) {
  auto server = [](const json::Out& w) { return w["servers"][0]; };
  run<ServersResp>({
      {R"({"community":"C","servers":[]})",
       [](auto& w) {
         return w["servers"].empty() && w["help_url"].is_null() && w["update_request"].is_null() &&
                w["logs_request"].is_null();
       }},
      {servers(""), [&](auto& w) { return server(w)["hostname"] == "" && server(w)["mission"] == ""; }},
      {servers(R"(,"hostname":null)"), {}, "expected a string"},
      {one_mod(R"(,"downloadable":true)"), [&](auto& w) { return server(w)["mods"][0]["size"] == 0; }},
      {one_mod(R"(,"downloadable":true,"size":-4)"), [&](auto& w) { return server(w)["mods"][0]["size"] == -4; }},
      {one_mod(""), {}, "missing field `downloadable`"},
      {servers("", R"(,"update_request":"1.2")"), [](auto& w) { return w["update_request"].is_null(); }},
      {servers("", R"(,"update_request":{"version":"1.2"})"), [](auto& w) { return w["update_request"].is_null(); }},
      {servers("", R"(,"update_request":{"version":"1.2","requested_at":"now","x":[]})"),
       [](auto& w) { return w["update_request"]["requested_at"] == "now"; }},
      {servers("", R"(,"logs_request":42)"), [](auto& w) { return w["logs_request"].is_null(); }},
      {servers("", R"(,"logs_request":"")"), [](auto& w) { return w["logs_request"] == ""; }},
      {servers("", R"(,"logs_request":{"a":1,"a":2})"), [](auto& w) { return w["logs_request"].is_null(); }},
      {servers("", R"(,"logs_request":[1,)"), {}},
      {servers("", R"(,"help_url":5)"), {}, "invalid type: integer `5`, expected a string"},
      {servers("", R"(,"help_url":null)"), [](auto& w) { return w["help_url"].is_null(); }},
      {R"({"community":"C","servers":[{"id":1,"name":"N","host":"h","port":70000,"state":"s"}]})", {}, "expected u16"},
      {R"({"community":"C","servers":[{"id":1,"name":"N","host":"h","port":1,"state":"s","max_players":-1}]})", {},
       "expected"},
      {R"({"community":"C","servers":[{"id":1.0,"name":"N","host":"h","port":1,"state":"s"}]})", {}, "expected i64"},
      {servers(R"(,"teamspeak":null)"), [&](auto& w) { return server(w)["teamspeak"].is_null(); }},
      {servers(R"(,"teamspeak":{"host":"ts"})"), {}, "missing field `port`"},
      {servers(R"(,"extra":{"deep":[{"x":1}]},"mods":[{"id":1,"name":"m","folder":"f","downloadable":false,"z":0}])"),
       [&](auto& w) { return !server(w).contains("extra") && !server(w)["mods"][0].contains("z"); }},
      {servers(R"(,"name":"again")"), {}, "duplicate field `name`"},
      {servers("") + " x", {}},
      {R"({"servers":[]})", {}, "missing field `community`"},
  });
}

// Server 1 has an empty join password, server 2 a filled one and server 3 none at all, which gives
// false, true and false for `password_shared`.
TEST(Records, ThePageCopyOfTheServerListHasNoPasswords) {
  auto resp = json::from_text<ServersResp>(
      R"({"community":"C","logs_request":"please","servers":[
          {"id":1,"name":"a","host":"h","port":1,"state":"s","password":"","teamspeak":{"host":"ts","port":9987,"password":"tspw"}},
          {"id":2,"name":"b","host":"h","port":1,"state":"s","password":"joinpw"},
          {"id":3,"name":"c","host":"h","port":1,"state":"s"}]})");
  ASSERT_TRUE(resp.ok()) << resp.error().to_string();
  std::string text = *json::to_compact(servers_reply(*resp));
  // Both filled passwords, "tspw" and "joinpw", contain "pw" and the member name "password"
  // doesn't, so one search covers them wherever they might turn up.
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("logs_request"), std::string::npos);
  auto page = json::write_value(servers_reply(*resp));
  EXPECT_EQ(page["servers"][0]["password_shared"], false) << "an empty password isn't shared";
  EXPECT_EQ(page["servers"][1]["password_shared"], true);
  EXPECT_EQ(page["servers"][2]["password_shared"], false);
  // The member stays in the page copy as null; that a password exists is told by `password_shared`
  // alone.
  EXPECT_TRUE(page["servers"][1]["password"].is_null());
  EXPECT_EQ(page["servers"][0]["teamspeak"].dump(), R"({"host":"ts","port":9987,"password":null})");
  // Finding the text at position 0 pins the order of the members and the values written for those
  // the body left out, such as `max_players` and `battleye`.
  EXPECT_EQ(text.find(R"({"community":"C","servers":[{"id":1,"name":"a","hostname":"","host":"h","port":1,"password":null,"has_password":false,"state":"s","mission":"","max_players":null,"battleye":false,"creator_dlcs":[],"mods":[],"teamspeak":{)"),
            0u)
      << text;
  // The end of the same text: `password_shared` follows the server's other members, and the reply
  // closes with `update_request`, where `logs_request` has been dropped.
  EXPECT_NE(text.find(R"("teamspeak":null,"password_shared":false}],"help_url":null,"update_request":null})"),
            std::string::npos)
      << text;
}

// `launcher` is the lenient member here: a string, a number or an incomplete object reads as null,
// so the rest of the info stays usable. The other members are strict, and `api_version` is tested
// on both sides of the u32 limit: 4294967295 is read, 4294967296 fails.
TEST(Records, CommunityInfoReadingRules) {
  // Left open on purpose: each row that uses it adds its members and the closing brace.
  const std::string base = R"({"name":"C","enabled":false,"api_version":3)";
  run<Info>({
      {base + "}",
       [](auto& w) {
         // Comparing the whole text also pins the member order and what absent members become: an
         // empty string for `tavro_version`, null for the other two.
         return w.dump() ==
                R"({"name":"C","enabled":false,"api_version":3,"tavro_version":"","launcher":null,"sso_label":null})";
       }},
      {base + R"(,"tavro_version":null})", {}, "expected a string"},
      {base + R"(,"launcher":null})", [](auto& w) { return w["launcher"].is_null(); }},
      {base + R"(,"launcher":"1.0"})", [](auto& w) { return w["launcher"].is_null(); }},
      {base + R"(,"launcher":7})", [](auto& w) { return w["launcher"].is_null(); }},
      {base + R"(,"launcher":{"page":"/p"}})", [](auto& w) { return w["launcher"].is_null(); }},
      {base + R"(,"launcher":{"version":"2","files":[{"kind":"appimage","name":"n"}]}})",
       [](auto& w) { return w["launcher"].is_null(); }},
      {base + R"(,"launcher":{"version":"2","files":[{"kind":"appimage","name":"n","url":"u","size":5}]}})",
       [](auto& w) {
         // A file needs no `version`, `sha256` or `signature`; they are written as "", "" and
         // null. An absent `page` becomes "/download".
         return w["launcher"].dump() ==
                R"({"version":"2","page":"/download","files":[{"kind":"appimage","name":"n","url":"u","version":"","size":5,"sha256":"","signature":null}]})";
       }},
      {base + R"(,"launcher":{"version":)", {}},
      {R"({"enabled":true,"api_version":1})", {}, "missing field `name`"},
      {R"({"name":"C","api_version":1})", {}, "missing field `enabled`"},
      {R"({"name":"C","enabled":true})", {}, "missing field `api_version`"},
      {R"({"name":"C","enabled":true,"api_version":-1})", {}, "expected u32"},
      {R"({"name":"C","enabled":true,"api_version":4294967296})", {}, "expected u32"},
      {R"({"name":"C","enabled":true,"api_version":4294967295})", [](auto& w) { return w["api_version"] == 4294967295u; }},
      {R"({"name":"C","enabled":true,"api_version":0,"sso_label":null})", [](auto& w) { return w["sso_label"].is_null(); }},
      {R"({"name":"C","enabled":true,"api_version":0,"sso_label":5})", {}},
  });
}

// An absent member and a null one aren't the same here: a session without `missions` or `attended`
// gets an empty list and false, but an explicit null for either fails the reply. Even `{}` is a
// valid reply with no sessions.
TEST(Records, SessionsReadingRules) {
  // The object is left open, so each row appends its members and closes it.
  const std::string session = R"({"id":4,"starts_at":"2024-05-01T18:00:00Z")";
  run<SessionsResp>({
      {"{}", [](auto& w) { return w.dump() == R"({"timezone":"","sessions":[]})"; }},
      {R"({"sessions":[{"starts_at":"x"}]})", {}, "missing field `id`"},
      {R"({"sessions":[{"id":1}]})", {}, "missing field `starts_at`"},
      {R"({"sessions":[)" + session + R"(,"missions":null}]})", {}, "expected a sequence"},
      {R"({"sessions":[)" + session + R"(,"attended":null}]})", {}, "expected a boolean"},
      {R"({"timezone":null})", {}},
      {R"({"sessions":[)" + session + R"(,"secret":1,"missions":[{"title":"T","unknown":{}}]}]})",
       [](auto& w) {
         // The unknown members `secret` and `unknown` are gone from the written form, while known
         // ones that were absent appear as null.
         return w["sessions"][0].dump() ==
                R"({"id":4,"remote_id":null,"title":null,"starts_at":"2024-05-01T18:00:00Z","ends_at":null,"shown_until":null,"url":null,"server_id":null,"missions":[{"title":"T","map":null,"briefing":null,"slot_count":null,"filename":null,"installed":null,"size":null,"sha256":null,"cached":null,"prefetch":null,"prefetch_error":null}],"attended":false})";
       }},
      {R"({"sessions":[)" + session + R"(,"missions":[{"size":-1}]}]})", {}, "expected u64"},
      {R"({"sessions":[)" + session + R"(,"server_id":1.5}]})", {}},
  });
}

// A player may lack an id, which then reads as 0, but an id of null fails. The token reply itself
// needs `token`'s neighbours `expires_at` and `player`, and a member given twice is refused rather
// than the last one winning.
TEST(Records, AccountRecordsReadingRules) {
  run<TokenResp>({
      {R"({"token":"t","expires_at":1,"player":{"name":"Ann","x":1}})",
       [](auto& w) { return w["player"].dump() == R"({"id":0,"name":"Ann","avatar":null})"; }},
      {R"({"token":"t","player":{}})", {}, "missing field `expires_at`"},
      {R"({"token":"t","expires_at":1})", {}, "missing field `player`"},
      {R"({"token":"t","expires_at":1,"player":{"id":null}})", {}, "expected i64"},
      {R"({"token":"t","expires_at":1,"player":{"avatar":null,"id":2}})",
       [](auto& w) { return w["player"]["avatar"].is_null() && w["player"]["id"] == 2; }},
      {R"({"token":"t","token":"u","expires_at":1,"player":{}})", {}, "duplicate field `token`"},
  });
  run<GettingStarted>({
      {"{}", [](auto& w) { return w.dump() == R"({"checklist":null,"training_server_id":null})"; }},
      {R"({"checklist":null,"training_server_id":null})", [](auto& w) { return w["checklist"].is_null(); }},
      {R"({"checklist":{"z":[{"b":1,"a":"\u00e9"}],"a":true},"training_server_id":-3})",
       [](auto& w) {
         return w.dump() == R"({"checklist":{"a":true,"z":[{"a":"é","b":1}]},"training_server_id":-3})";
       }},
      {R"({"training_server_id":1.5})", {}},
  });
  // `link` may be absent or null, but one that is present must be complete: unlike `launcher` in
  // the community info, a link without `linked_at` fails the whole reply instead of reading as
  // null.
  run<TsLinkStatus>({
      {R"({"available":false})", [](auto& w) { return w.dump() == R"({"available":false,"link":null})"; }},
      {R"({"available":true,"link":null})", [](auto& w) { return w["link"].is_null(); }},
      {R"({"link":null})", {}, "missing field `available`"},
      {R"({"available":true,"link":{"ts_uid":"u","nickname":"n"}})", {}, "missing field `linked_at`"},
      {R"({"available":true,"link":{"ts_uid":"u","nickname":"n","linked_at":5}})", {}},
      {R"({"available":true,"x":[],"link":{"ts_uid":"u","nickname":"n","linked_at":"t","y":1}})",
       [](auto& w) {
         return w.dump() == R"({"available":true,"link":{"ts_uid":"u","nickname":"n","linked_at":"t"}})";
       }},
  });
  // The clients keep the order of the reply and may have negative ids. 9223372036854775808 is one
  // more than an i64 holds, so it fails, as do an id in quotes and one written 1.0.
  run<std::vector<TsOnlineClient>>({
      {"[]", [](auto& w) { return w.dump() == "[]"; }},
      {R"([{"clid":-2,"nickname":"b","x":0},{"clid":1,"nickname":"a"}])",
       [](auto& w) { return w.dump() == R"([{"clid":-2,"nickname":"b"},{"clid":1,"nickname":"a"}])"; }},
      {"{}", {}},
      {R"([{"clid":9223372036854775808,"nickname":"a"}])", {}},
      {R"([{"clid":"1","nickname":"a"}])", {}},
      {R"([{"clid":1.0,"nickname":"a"}])", {}},
  });
}

}  // namespace
}  // namespace tavro::service
