/*
 * Checks join links from reading to matching, mostly with tables of inputs and expected outcomes.
 * The parser tests cover accepted and refused link texts, the JSON tests the shapes a page may
 * send, and the last tests the choice of session and server. Many rows sit right at the edge of a
 * rule, so a changed outcome usually means a changed rule.
 */
#include "launcher/game/join_link.h"

#include <gtest/gtest.h>

namespace tavro::game {
namespace {

using std::nullopt;

// Fills the members in their declared order: session, server, community.
JoinLink server_link(std::string server) { return JoinLink{nullopt, std::move(server), nullopt}; }

TEST(ParseJoinLink, ReadsLinksInBothForms) {
  struct Case { std::string input; std::optional<JoinLink> link; };
  // Exactly the longest value allowed. One more "v" makes 201 bytes and is skipped, while the row
  // with "%20" on both sides decodes to 202 bytes, is trimmed to 200 and is accepted.
  const std::string v200(200, 'v');
  // Trimming covers Unicode blanks such as U+3000 and U+2028, both around the link and, after
  // decoding, around a value. The lone byte from "%FF" becomes U+FFFD instead of spoiling the
  // link. In the last row the capital U+00C4 stays, while the ASCII "C" after it is lowered.
  const Case cases[] = {
      {"tavro://join?server=12", server_link("12")},
      {"  tavro://join?server=12\n", server_link("12")},
      {"\u3000tavro://join?server=12\u2028", server_link("12")},
      {"TAVRO://Join/?server=12", server_link("12")},
      {"tavro://JOIN/?server=12", server_link("12")},
      {"tavro:join?server=12", server_link("12")},
      {"tavro:/join?server=12", server_link("12")},
      {"tavro://join?session=ev-42&server=3&community=Play.Example.org&x=1",
       JoinLink{"ev-42", "3", "play.example.org"}},
      {"tavro:join?session=a%20b", JoinLink{"a b", nullopt, nullopt}},
      // names are decoded, then compared exactly
      {"tavro://join?%73erver=12", server_link("12")},
      {"tavro://join?Server=12&server=4", server_link("4")},
      // values: "+" and escapes decoded, outer white space removed
      {"tavro://join?server=Alpha+One", server_link("Alpha One")},
      {"tavro://join?server=Alpha%20One", server_link("Alpha One")},
      {"tavro://join?server=%20%2012%20", server_link("12")},
      {"tavro://join?server=%E2%80%83x%E2%80%83", server_link("x")},
      {"tavro://join?server=%FF", server_link("\uFFFD")},
      // repeats: a later accepted value wins, a skipped one changes nothing
      {"tavro://join?server=&server=7", server_link("7")},
      {"tavro://join?server=7&server=9", server_link("9")},
      {"tavro://join?server=7&server=%20", server_link("7")},
      {"tavro://join?server=7&server=" + v200 + "v", server_link("7")},
      {"tavro://join?server=7&server=%20" + v200 + "%20", server_link(v200)},
      // the community is lower-cased in ASCII only
      {"tavro://join?server=1&community=Ab.Cd", JoinLink{nullopt, "1", "ab.cd"}},
      {"tavro://join?server=1&community=%C3%84b.Cd", JoinLink{nullopt, "1", "\u00C4b.cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_join_link(c.input), c.link) << c.input;
}

TEST(ParseJoinLink, RefusesWhatIsNotAJoinLink) {
  const char* inputs[] = {
      "",
      "join?server=1",
      "tavro://other/join?server=12",
      "tavro://joins?server=12",
      "tavro://join.example.org?server=12",
      "tavro:///join?server=12",
      "https://join/?server=12",
      "steam://join?server=12",
      "tavro://join#server=12",
      "tavro://join?community=x",
      "tavro://join",
      "tavro:join",
      "tavro://join?Server=12",
      "tavro://join?server=%20&session=",
      "tavro://join:99999?server=1",
  };
  for (const char* input : inputs) EXPECT_EQ(parse_join_link(input), nullopt) << input;
}

TEST(SerializeJoinLink, WritesCompactJsonWithNulls) {
  EXPECT_EQ(serialize_join_link(server_link("12")), R"({"session":null,"server":"12","community":null})");
  EXPECT_EQ(serialize_join_link(JoinLink{"a\"b", "\u00C4", "x.org"}),
            "{\"session\":\"a\\\"b\",\"server\":\"\u00C4\",\"community\":\"x.org\"}");
  // The writer doesn't insist on a session or a server as the parser does; an empty link gives
  // three nulls.
  EXPECT_EQ(serialize_join_link(JoinLink{}), R"({"session":null,"server":null,"community":null})");
  // The byte FF can't occur in UTF-8, so it must come out as U+FFFD and not make the writer fail.
  EXPECT_EQ(serialize_join_link(server_link("a\xFF")), "{\"session\":null,\"server\":\"a\uFFFD\",\"community\":null}");
}

TEST(JoinLinkJson, AcceptsTheObjectAndTheArrayShape) {
  struct Case { const char* text; JoinLink link; };
  // The parser's clean-up doesn't apply here: "C.org" keeps its capital, " x " keeps its blanks,
  // and an object without keys gives an empty link. The unknown key "other" is ignored even though
  // its value is a number.
  const Case cases[] = {
      {R"({"server":"12"})", server_link("12")},
      {R"({"session":"s","server":null,"community":"C.org","other":5})", JoinLink{"s", nullopt, "C.org"}},
      {R"({})", JoinLink{}},
      {R"(["s","1",null])", JoinLink{"s", "1", nullopt}},
      {R"([null,null," x "])", JoinLink{nullopt, nullopt, " x "}},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<JoinLink>(c.text);
    // Asserted, not just expected, because the next line reads the value.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.link) << c.text;
  }
  const JoinLink full{"s 1", "Alpha", "x.org"};
  // What the writer produces has to be readable again without loss.
  EXPECT_EQ(json::from_text<JoinLink>(serialize_join_link(full)).value(), full);
}

TEST(JoinLinkJson, RejectsOtherShapes) {
  // An array must have exactly three elements, so two, four and none all fail. Numbers and
  // booleans aren't turned into text, a link written as a plain string isn't parsed, and a
  // repeated key is an error instead of the last one winning as it does in link text.
  const char* texts[] = {
      R"(["a","b"])", R"(["a","b","c","d"])", "[]", R"([1,null,null])", R"({"server":12})",
      R"({"session":true})", R"("tavro://join?server=1")", "null", "7", R"({"server":"1","server":"2"})",
  };
  for (const char* text : texts) EXPECT_FALSE(json::from_text<JoinLink>(text).ok()) << text;
}

TEST(LinkMatchesCommunity, EqualOrParentDomains) {
  struct Case { std::optional<std::string> community; const char* address; bool matches; };
  const Case cases[] = {
      {"a.b.c", "https://a.b.c", true},
      {"b.c", "https://a.b.c", true},
      {"x.a.b.c", "https://a.b.c", true},
      {"a.b.c", "https://A.B.C:8443/tavro/", true},
      {"a.b.c", "http://a.b.c:80", true},
      {"bb.c", "https://a.b.c", false},
      {"c.a.b", "https://a.b.c", false},
      {"a.b", "https://a.b.c", false},
      {"b.c", "https://ab.c", false},
      {"ab.c", "https://b.c", false},
      {"xn--bcher-kva.example", "https://B\u00FCcher.example", true},
      {"a.b.c", "mailto:a.b.c", false},
      {"a.b.c", "a.b.c", false},
      {"a.b.c", "", false},
      {nullopt, "https://a.b.c", true},
      {nullopt, "mailto:x", true},
      {nullopt, "", true},
  };
  for (const auto& c : cases) {
    JoinLink link{nullopt, "1", c.community};
    EXPECT_EQ(link_matches_community(link, c.address), c.matches)
        << c.community.value_or("(none)") << " vs " << c.address;
  }
}

// Has just the two members LinkServer asks for, which shows that matching needs nothing else of a
// server.
struct TestServer {
  std::int64_t id = 0;
  std::string name;
};

TEST(MatchJoinLink, SessionThenIdThenName) {
  // Ids and names clash on purpose: server 42 is named "7" beside the server with id 7, and
  // "Bravo" and "bravo" differ only in case.
  const std::vector<TestServer> servers = {
      {1, "Alpha One"}, {42, "7"}, {7, "Bravo"}, {-3, "Neg"}, {8, "bravo"},
  };
  // The first "s2" points to server 99, which isn't listed, and the second to server 1, which is.
  // A search that went on to the second would show up in the case without a server text.
  const std::vector<SessionRef> sessions = {
      {"s1", "Op Night", 7},
      {"s2", "Unlisted", 99},
      {"s2", "Second s2", 1},
      {"s3", nullopt, nullopt},
      {nullopt, "No id", 8},
  };
  struct Case { JoinLink link; std::optional<std::int64_t> id; };
  // Ids are compared as written text: 7 is written "7", so neither "007" nor "+7" finds it, while
  // "-3" finds the server with that id. Names must match in full, so "Alpha On" fails, and
  // ignoring case is limited to ASCII, so U+00C4 isn't taken for "A".
  const Case cases[] = {
      {{"s1", "1", nullopt}, 7},            // the session's server wins over the server text
      {{"s1", nullopt, nullopt}, 7},
      {{"s2", "1", nullopt}, 1},            // session's server not listed: the text decides
      {{"s2", nullopt, nullopt}, nullopt},  // only the first s2 counts
      {{"s3", "Bravo", nullopt}, 7},
      {{"nope", "7", nullopt}, 7},          // ids before names: not the server named "7"
      {{nullopt, "007", nullopt}, nullopt},
      {{nullopt, "+7", nullopt}, nullopt},
      {{nullopt, "-3", nullopt}, -3},
      {{nullopt, "alpha one", nullopt}, 1},
      {{nullopt, "BRAVO", nullopt}, 7},     // first of two names equal but for case
      {{nullopt, "Alpha On", nullopt}, nullopt},
      {{nullopt, "\u00C4lpha One", nullopt}, nullopt},
      {{nullopt, nullopt, nullopt}, nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_join_link(c.link, sessions, servers), c.id)
        << c.link.session.value_or("-") << " / " << c.link.server.value_or("-");
  // The vector types are spelled out because the template can't deduce them from empty braces.
  EXPECT_EQ(match_join_link(server_link("1"), std::vector<SessionRef>{}, std::vector<TestServer>{}), nullopt);
}

TEST(FindLinkSession, FirstSessionWithTheRemoteId) {
  const std::vector<SessionRef> sessions = {{"s2", "First", 99}, {"s2", "Second", 1}, {nullopt, "x", 1}};
  // The result points into `sessions`, so it is valid only as long as that vector is alive and
  // unchanged.
  const SessionRef* s = find_link_session(JoinLink{"s2", nullopt, nullopt}, sessions);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->title, "First");
  EXPECT_EQ(find_link_session(JoinLink{"s9", nullopt, nullopt}, sessions), nullptr);
  // A link without a session finds none, even though its server text "x" equals a session's title.
  EXPECT_EQ(find_link_session(server_link("x"), sessions), nullptr);
}

}  // namespace
}  // namespace tavro::game
