/*
 * Checks the URL parser, its accessors and its writer through the public functions. A recorded
 * table covers parsing in breadth, comparing each accepted address part by part. The smaller tests
 * pin what the table's pass or fail flag cannot show, such as the wording of errors, along with
 * query building and the loopback test.
 */
#include "common/url/url.h"

#include <gtest/gtest.h>

namespace tavro::url {
namespace {

using namespace std::string_view_literals;

// One expected outcome. The fields after parses are compared only when the address is accepted;
// input is a string_view, so it may hold NUL bytes.
struct Row {
  std::string_view input;
  bool parses;
  const char* href;
  const char* host;  // nullptr: the address has no host
  int port;          // -1: none
  const char* pathname;
  const char* search;
  const char* hash;
};

// Expected results recorded from a browser-grade URL parser (see url_table.js).
const Row kRows[] = {
#include "common/url/url_table.inc"
};

TEST(UrlParse, MatchesTheReferenceParser) {
  for (const auto& row : kRows) {
    SCOPED_TRACE("input: " + std::string(row.input));
    auto url = parse(row.input);
    // On a mismatch the output shows either the address wrongly accepted or the error wrongly
    // raised.
    EXPECT_EQ(url.ok(), row.parses) << (url.ok() ? url->href() : url.error().to_string());
    // A failed result has no Url to look into, and a row that should be refused has no parts to
    // compare; the loop then goes on with the next row.
    if (!url.ok() || !row.parses) continue;
    EXPECT_EQ(url->href(), row.href);
    if (row.host)
      EXPECT_EQ(url->host(), std::optional<std::string>(row.host));
    else
      EXPECT_EQ(url->host(), std::nullopt);
    if (row.port < 0)
      EXPECT_EQ(url->port(), std::nullopt);
    else
      EXPECT_EQ(url->port(), std::optional<std::uint16_t>(static_cast<std::uint16_t>(row.port)));
    EXPECT_EQ(url->pathname(), row.pathname);
    EXPECT_EQ(url->search(), row.search);
    EXPECT_EQ(url->hash(), row.hash);
  }
}

TEST(UrlParse, FailuresDescribeTheFault) {
  struct Case { const char* input; const char* message; };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"example.org", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://:443", "empty host"},
      {"http://user@/", "empty host"},
      {"http://example.com:65536", "invalid port number"},
      {"http://example.com:8a", "invalid port number"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://a\u200Db/", "invalid international domain name"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://foo.0x", "invalid IPv4 address"},
      {"http://[1::2::3]", "invalid IPv6 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://exa mple.com", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"foo://a b", "invalid host character"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_FALSE(url.ok()) << c.input;
    EXPECT_EQ(url.error().message(), c.message) << c.input;
  }
}

// The "?" and "#" themselves set the parts to empty strings. search() hides the difference between
// absent and empty, but query() and href() must keep it.
TEST(UrlParse, QueryAndFragmentKeepAbsentApartFromEmpty) {
  auto none = parse("http://x/");
  auto empty = parse("http://x/?#");
  ASSERT_TRUE(none.ok() && empty.ok());
  EXPECT_EQ(none->query(), std::nullopt);
  EXPECT_EQ(none->fragment(), std::nullopt);
  EXPECT_EQ(empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string>(""));
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->href(), "http://x/?#");
}

// The text is taken in two pieces, "us er:p" and "ss:x". The first "@" comes back as "%40" before
// the second piece, and the colon in "ss:x" is escaped because the password has already begun.
TEST(UrlParse, UserinfoIsPercentEncoded) {
  // The first ":" splits name from password; a later "@" belongs to them.
  auto url = parse("http://us er:p@ss:x@host/");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "p%40ss%3Ax");
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_TRUE(url->is_special());
}

// No slash follows the scheme, so the text is kept as one piece instead of segments, yet "?" and
// "#" still end it. The capital in "Tavro" checks that the scheme is lower-cased.
TEST(UrlParse, OpaquePathsAreTheirOwnText) {
  auto link = parse("Tavro:join?server=1#top");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->scheme(), "tavro");
  EXPECT_FALSE(link->is_special());
  EXPECT_TRUE(link->has_opaque_path());
  EXPECT_EQ(link->pathname(), "join");
  EXPECT_EQ(link->query(), std::optional<std::string>("server=1"));
  EXPECT_EQ(link->fragment(), std::optional<std::string>("top"));
}

TEST(UrlParse, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape. Each bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  auto url = parse("http://x/a\xFF" "b?\xC3");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "http://x/a%EF%BF%BDb?%EF%BF%BD");
  EXPECT_FALSE(parse("http://a\xFF" "b/").ok()) << "U+FFFD is not allowed in a domain";
}

TEST(UrlAppendQueryPairs, EncodesThePairsAfterAnyQuery) {
  auto url = parse("https://example.org/api/launcher/v1/auth/sso");
  ASSERT_TRUE(url.ok());
  url->append_query_pairs({{"redirect_uri", "http://127.0.0.1:4711/callback"},
                           {"code_challenge", "abc-_"},
                           {"code_challenge_method", "S256"},
                           {"state", "x y"}});
  // Reserved characters inside a value are escaped, so the nested address cannot be taken for more
  // of the outer one; the blank in "x y" becomes "+".
  EXPECT_EQ(url->href(),
            "https://example.org/api/launcher/v1/auth/sso?redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"
            "&code_challenge=abc-_&code_challenge_method=S256&state=x+y");

  // New pairs join the query, so they must come out before the fragment and not at the end of the
  // text.
  auto with_query = parse("https://example.org/p?a=1#frag");
  ASSERT_TRUE(with_query.ok());
  with_query->append_query_pairs({{"b", "2"}});
  EXPECT_EQ(with_query->href(), "https://example.org/p?a=1&b=2#frag");

  // The query is present but empty here, so no "&" may precede the first pair.
  auto empty_query = parse("https://example.org/p?");
  ASSERT_TRUE(empty_query.ok());
  empty_query->append_query_pairs({{"b", "2"}});
  EXPECT_EQ(empty_query->href(), "https://example.org/p?b=2");

  auto nothing_added = parse("https://example.org/p");
  ASSERT_TRUE(nothing_added.ok());
  nothing_added->append_query_pairs({});
  EXPECT_EQ(nothing_added->href(), "https://example.org/p");
}

// 2130706433 is 0x7F000001, so its top byte is 127 just as in the dotted forms. The refused names
// only resemble local ones: "localhost." keeps its dot, the mapped IPv6 address is not ::1, the
// tavro: hosts are opaque, and the mailto: address has no host.
TEST(UrlLoopback, OnlyThisMachine) {
  struct Case { const char* input; bool loopback; };
  const Case cases[] = {
      {"http://127.5.6.7", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://0x7f.1/", true},
      {"http://2130706433/", true},
      {"http://[::1]", true},
      {"http://[0:0:0:0:0:0:0:1]:80/", true},
      {"http://localhost", true},
      {"http://LocalHost:3000/", true},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost./", false},
      {"http://128.0.0.1", false},
      {"http://126.255.255.255", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"https://example.org", false},
      {"tavro://127.0.0.1/", false},
      {"tavro://localhost/", false},
      {"mailto:localhost", false},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    // Each case must parse, so that a false answer comes from the host test and not from a refused
    // address.
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.input;
  }
}

}  // namespace
}  // namespace tavro::url
