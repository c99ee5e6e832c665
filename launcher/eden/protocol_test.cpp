/*
 * Checks the wire format from text to value and back without opening a connection. Incoming lines
 * go through a table that names each line's kind as text; the writers are compared with exact
 * strings, which pins member order, spacing and escaping. Random tokens can't be compared that
 * way, so their length, alphabet and distinctness are checked instead.
 */
#include "launcher/eden/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "launcher/eden/testing/fakes.h"

namespace tavro::eden {
namespace {

using test::j;

// What a line is taken for, written out for the table below.
std::string kind_of(std::string_view line) {
  // The payload goes through compact_json, so the expected texts in the table have their members
  // sorted even where the line has them in another order.
  auto parsed = parse_bridge_line(line);
  if (auto* h = std::get_if<HelloLine>(&parsed)) return "hello " + compact_json(h->game);
  if (auto* p = std::get_if<PushLine>(&parsed)) return "push " + compact_json(p->message);
  if (auto* a = std::get_if<AnswerLine>(&parsed)) return "answer " + a->id + " " + compact_json(a->response);
  return "skipped";
}

TEST(BridgeLines, EachLineIsTakenForOneKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"hello":{"world":"Altis","mission":"Op","path":"C:\\m\\Op.Altis\\"}})",
       R"(hello {"mission":"Op","path":"C:\\m\\Op.Altis\\","world":"Altis"})"},
      {R"({"hello":null})", "hello null"},
      {R"({"hello":1,"id":"l3","response":2})", "hello 1"},  // hello wins: the answer is not delivered
      {R"({"push":"review_checks","data":{"folder":"Op.Altis"}})",
       R"(push {"data":{"folder":"Op.Altis"},"push":"review_checks"})"},
      {R"({"push":5,"id":"l4","response":true})", "answer l4 true"},  // a push must be a text
      {R"({"id":"l5"})", "answer l5 null"},
      {R"({"id":"l6","response":{"b":1,"a":2}})", R"(answer l6 {"a":2,"b":1})"},
      {R"({"id":"l7","response":1,"response":2})", "answer l7 2"},  // a repeated key keeps its last value
      {R"({"id":7,"response":1})", "skipped"},
      {R"({"other":1})", "skipped"},
      {"[1,2]", "skipped"},
      {"", "skipped"},
      {"\r", "skipped"},
      {R"({"hello":1} {"hello":2})", "skipped"},
      {"  {\"hello\":3}\t\r", "hello 3"},
      {std::string(128, '[') + std::string(128, ']'), "skipped"},  // deeper than 127
      {R"({"hello":"\ud800"})", "skipped"},                       // a lone surrogate is not text
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(kind_of(line), kind) << line;
}

TEST(BridgeLines, NestingOf127IsRead) {
  // Both sides of the limit: 127 arrays inside one another are the deepest text read, one more
  // gives nothing.
  EXPECT_TRUE(read_json_text(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(read_json_text(std::string(128, '[') + std::string(128, ']')));
}

TEST(BridgeLines, TokenLineNeedsTheExactToken) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_token_line(R"({"token":")" + token + R"(","version":"0.1.0"})", token));
  EXPECT_TRUE(is_token_line(R"({"version":9,"hello":{},"token":")" + token + R"("})", token));
  // Near misses, each wrong in one way: a token one character short, a space added, upper-case
  // letters, a number, another member name, an array, text after the object, an empty line.
  for (const std::string& line : {
           R"({"token":")" + token.substr(0, 47) + R"("})",
           R"({"token":")" + token + R"( "})",
           std::string(R"({"token":"0123456789ABCDEF0123456789abcdef0123456789abcdef"})"),
           std::string(R"({"token":123})"),
           std::string(R"({"tok":"x"})"),
           R"([")" + token + R"("])",
           R"({"token":")" + token + R"("} x)",
           std::string(""),
       })
    EXPECT_FALSE(is_token_line(line, token)) << line;
}

TEST(BridgeLines, RequestLineHasItsMembersInOrder) {
  EXPECT_EQ(request_line("l7", "info", Json()), "{\"args\":null,\"cmd\":\"info\",\"id\":\"l7\"}\n");
  // The arguments are given out of order at both depths, so "b" has to move before "limit" and,
  // within it, "a" before "z".
  EXPECT_EQ(request_line("l8", "list", j(R"({"limit":5,"b":{"z":1,"a":[true]}})")),
            "{\"args\":{\"b\":{\"a\":[true],\"z\":1},\"limit\":5},\"cmd\":\"list\",\"id\":\"l8\"}\n");
}

TEST(BridgeLines, AnswerShapes) {
  EXPECT_EQ(compact_json(eden_ok_reply(Json())), R"({"data":null,"ok":true})");
  EXPECT_EQ(compact_json(eden_error_reply("nope")), R"({"error":"nope","ok":false})");
}

TEST(BridgeLines, AddressAndTokens) {
  EXPECT_EQ(bridge_address(50123, "abc"), "50123:abc");
  EXPECT_EQ(bridge_address(5, "t"), "5:t");
  // A set drops repeats, so 20 entries at the end mean that no two of the 20 tokens were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = make_token();
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(BridgeLines, SortedWritingAtEveryDepth) {
  Json v = Json::object();
  // The unsorted object sits inside an array, so the sort has to go through arrays as well to
  // reach it.
  v["z"] = Json::array({Json::object({{"b", 1}, {"a", 2}})});
  // The two bytes are one UTF-8 character and must come out as they are, not as an escape.
  v["a"] = "caf\xC3\xA9";
  EXPECT_EQ(compact_json(v), "{\"a\":\"caf\xC3\xA9\",\"z\":[{\"a\":2,\"b\":1}]}");
  EXPECT_EQ(pretty_json(Json::object()), "{}");
  EXPECT_EQ(pretty_json(v), "{\n  \"a\": \"caf\xC3\xA9\",\n  \"z\": [\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ]\n}");
}

}  // namespace
}  // namespace tavro::eden
