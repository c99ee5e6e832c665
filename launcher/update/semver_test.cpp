/*
 * Checks parsing, ordering and the newer-than rule through the public functions, each from a table
 * of texts. The ordering test parses its own table, so it needs the parser to accept those texts.
 * Failure messages name the text concerned, since one loop covers many cases.
 */
#include "launcher/update/semver.h"

#include <gtest/gtest.h>

namespace tavro::update {
namespace {

TEST(SemVer, AcceptsOnlyStrictVersions) {
  // The last entry is the largest 64-bit number, and the rejected list below holds the next one
  // up. Entries such as "1.0.0+001" show that writing back keeps zeros.
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0-0a", "1.0.0+001", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3---117B344092BD",
                           "18446744073709551615.0.0"}) {
    auto v = parse_semver(good);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(v.ok()) << good << ": " << v.error().to_string();
    EXPECT_EQ(to_string(*v), good) << "written back as read";
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "V1.2.3", "v1.2.3", " 1.2.3",
                          "1.2.3 ", "1 .2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b",
                          "1.2.3-a_b", "1.2.3+é", "18446744073709551616.0.0", "1.2.-3", "1.2.3-+b", "a.b.c"}) {
    auto v = parse_semver(bad);
    EXPECT_FALSE(v.ok()) << '"' << bad << "\" parsed";
    // EXPECT_FALSE doesn't end the test, so the error is read only when there is one.
    if (!v.ok()) {
      EXPECT_FALSE(v.error().message().empty()) << bad;
    }
  }
}

TEST(SemVer, OrdersNumbersThenPreReleaseThenBuildMetadata) {
  // Each version orders after the one before it.
  const std::vector<const char*> ascending = {
      "0.9.99",          "1.0.0-0",          "1.0.0-2",         "1.0.0-10",      "1.0.0-alpha",
      "1.0.0-alpha.1",   "1.0.0-alpha.beta", "1.0.0-beta",      "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",      "1.0.0",            "1.0.0+0",         "1.0.0+1",       "1.0.0+01",
      "1.0.0+2",         "1.0.0+10",         "1.0.0+10.0",      "1.0.0+A",       "1.0.0+a",
      "1.0.0+a.1",       "1.0.1-rc.1",       "1.0.1",           "1.2.0",         "1.10.0",
      "2.0.0",           "18446744073709551615.0.0",
  };
  // Neighbours are compared in both directions, so an ordering that isn't symmetric shows up.
  // Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = *parse_semver(ascending[i]);
    auto b = *parse_semver(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b, a) << ascending[i + 1] << " > " << ascending[i];
  }
  // These identifiers would overflow the parser's 64-bit numbers; they are accepted because
  // identifiers are kept as text.
  EXPECT_EQ(*parse_semver("1.0.0-99999999999999999999999"), *parse_semver("1.0.0-99999999999999999999999"));
  EXPECT_LT(*parse_semver("1.0.0-99999999999999999999998"), *parse_semver("1.0.0-99999999999999999999999"))
      << "numbers beyond 64 bits still compare as numbers";
}

TEST(SemVer, IsNewerVersion) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  for (const auto& c : std::vector<Case>{
           {"1.0.1", "1.0.0", true},
           {"1.0.0", "1.0.0", false},
           {"1.0.0", "1.0.1", false},
           {" v1.0.1\t", "1.0.0", true},
           {"vvv1.0.1", "1.0.0", true},
           {"1.0.1", "v1.0.0", true},
           {"\u00a01.0.1\u3000", "1.0.0", true},
           {"V1.0.1", "1.0.0", false},
           {"v 1.0.1", "1.0.0", false},
           {"1.0", "1.0.0", false},
           {"", "1.0.0", false},
           {"1.0.1", "", false},
           {"1.0.0+1", "1.0.0", true},
           {"1.0.0-rc.1", "1.0.0", false},
           {"1.0.1-rc.1", "1.0.0", true},
           {"2.0.0", "garbage", false},
       })
    EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << '"' << c.a << "\" vs \"" << c.b << '"';
}

}  // namespace
}  // namespace tavro::update
