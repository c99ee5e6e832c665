/*
 * Checks lookup, decoding and the content policy against two tables: a small fixture page, whose
 * paths are spelled out here, and the launcher's own page, whose expectations are worked out from
 * its entries and its folder. Script hashes are recomputed from the script's bytes, so a changed
 * script needs no edit here. The round trip reads the folders behind TAVRO_FIXTURE_DIR and
 * TAVRO_PAGE_DIR, which must hold the same files the tables were built from.
 */
#include "launcher/shell/assets.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <set>

#include "common/text/encoding.h"
#include "tests/support/temp_dir.h"

namespace tavro::shell {
// Declared here because assets.h offers only page_assets. It has to stay outside the unnamed
// namespace, which would make it a different function, local to this file.
const AssetTable& fixture_page_assets();

namespace {

namespace fs = std::filesystem;

// Builds the hash source as a policy spells it, single quotes included. The digest is raw bytes
// that may contain zeros, so its length is passed along.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + text::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) + "'";
}

// A request and what is expected for it: the served path in the lookup test, the content type in
// ContentTypesByKind.
struct Case {
  const char* request;
  const char* served;
};

TEST(Assets, RequestPathsFallBackToTheDocument) {
  const AssetTable& t = fixture_page_assets();
  for (Case c : {
           Case{"/", "/index.html"},
           Case{"", "/index.html"},
           Case{"/index.html", "/index.html"},
           Case{"/index", "/index.html"},                 // ".html" appended
           Case{"/guide", "/guide/index.html"},           // "/index.html" appended
           Case{"/guide/", "/guide/index.html"},          // trailing slash dropped first
           Case{"/logo.svg/", "/logo.svg"},               // one trailing slash dropped
           Case{"/%6Cogo.svg", "/logo.svg"},              // escapes decoded before lookup
           Case{"/servers/12", "/index.html"},            // a route name
           Case{"/assets/missing-1234.js", "/index.html"},  // not in the table
           Case{"/assets/index-fixture.js", "/assets/index-fixture.js"},
       }) {
    const AssetEntry* e = resolve_asset(t, c.request);
    // Stops the test before the null entry would be read below.
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_EQ(e->path, c.served) << c.request;
  }
}

TEST(Assets, PercentDecoding) {
  // An escaped slash becomes a real one, so a decoded path can have more segments than the request
  // showed.
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode("/plain"), "/plain");
  EXPECT_FALSE(percent_decode("/bad%2"));
  EXPECT_FALSE(percent_decode("/bad%zz"));
  // A malformed escape is looked up as written, then falls back.
  EXPECT_EQ(resolve_asset(fixture_page_assets(), "/x%")->path, "/index.html");
}

TEST(Assets, OnlyHtmlAnswersCarryThePolicyWithTheScriptHash) {
  const AssetTable& t = fixture_page_assets();
  // Read from the fixture folder, not from the table, so a table hash that no longer fits the
  // script fails the comparison.
  std::string script = tavro::test::read_file(fs::path(TAVRO_FIXTURE_DIR) / "assets/index-fixture.js");
  std::string expected = std::string(kContentSecurityPolicy) + "; script-src 'self' " + sha256_source(script);
  // The unknown route falls back to the document, so it must carry the policy like the others.
  for (const char* path : {"/", "/guide/", "/no-such-route"}) {
    auto r = serve_asset(t, path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->content_type, "text/html");
    EXPECT_EQ(r->content_security_policy, expected) << path;
  }
  for (const char* path : {"/assets/index-fixture.js", "/assets/index-fixture.css", "/logo.svg"}) {
    auto r = serve_asset(t, path);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->content_security_policy) << path;
  }
}

TEST(Assets, TheDocumentHandedOverCarriesThePolicyAheadOfItsScript) {
  const AssetTable& t = fixture_page_assets();
  auto served = serve_asset(t, "/index.html");
  auto document = document_with_policy(t, "/index.html");
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(document.ok()) << document.error().to_string();
  // Written without escaping, which matches as long as the policy holds no ampersand or double
  // quote; base64 adds neither.
  std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + served_content_security_policy(t) + "\">";
  auto at = document->find(meta);
  ASSERT_NE(at, std::string::npos) << *document;
  // 6 is the length of "<head>": the element follows the tag directly.
  EXPECT_EQ(at, document->find("<head>") + 6);
  // A script ahead of the element would run without the policy.
  EXPECT_LT(at, document->find("<script"));
  // Apart from the policy it is the document the scheme serves.
  EXPECT_EQ(std::string(*document).erase(at, meta.size()), served->body);

  EXPECT_FALSE(document_with_policy(t, "/logo.svg").ok());  // no document to carry it
}

TEST(Assets, PolicyAllowsNoConnectionAndNoOutsideScript) {
  std::string policy = served_content_security_policy(fixture_page_assets());
  EXPECT_NE(policy.find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("img-src 'self' https: data:"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // The base policy allows 'unsafe-inline' for styles, so the search has to name script-src as
  // well.
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(Assets, ContentTypesByKind) {
  const AssetTable& t = fixture_page_assets();
  for (Case c : {Case{"/index.html", "text/html"}, Case{"/assets/index-fixture.js", "text/javascript"},
                 Case{"/assets/index-fixture.css", "text/css"}, Case{"/logo.svg", "image/svg+xml"}}) {
    auto r = serve_asset(t, c.request);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->content_type, c.served) << c.request;
  }
  // A page file of a kind not listed here fails the test until its type is added.
  std::set<std::string_view> known{"text/html", "text/javascript", "text/css", "image/svg+xml", "font/woff2",
                                   "font/woff"};
  for (const auto& e : page_assets().entries()) EXPECT_TRUE(known.count(e.content_type)) << e.path;
}

// Every file of a table decodes to the bytes of the file it was built from,
// and every file of the folder is in the table.
void expect_round_trip(const AssetTable& t, const fs::path& dir) {
  // The loop proves that each file of the folder has an entry; the count compared at the end then
  // catches entries without a file.
  std::size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    ++files;
    // Turns the file's place in the folder into a table key, such as "/assets/index-fixture.js";
    // generic_string keeps the separators as "/".
    std::string key = "/" + fs::relative(f.path(), dir).generic_string();
    const AssetEntry* e = t.find(key);
    ASSERT_NE(e, nullptr) << key;
    auto bytes = brotli_decode(e->brotli, e->brotli_size);
    ASSERT_TRUE(bytes.ok()) << key;
    EXPECT_EQ(*bytes, tavro::test::read_file(f.path())) << key;
  }
  EXPECT_EQ(t.entries().size(), files);
}

TEST(Assets, EveryFileRoundTrips) {
  expect_round_trip(fixture_page_assets(), TAVRO_FIXTURE_DIR);
  expect_round_trip(page_assets(), TAVRO_PAGE_DIR);
}

TEST(Assets, ThePageTableHasOneScriptHashMatchingItsScript) {
  const AssetTable& t = page_assets();
  std::vector<std::string> expected;
  // Hashes the decoded bytes, since a browser compares the hash with the script it received, not
  // with its compressed form.
  for (const auto& e : t.entries())
    if (e.content_type == "text/javascript")
      expected.push_back(sha256_source(*brotli_decode(e.brotli, e.brotli_size)));
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_EQ(t.script_hashes().size(), 1u);
  EXPECT_EQ(t.script_hashes()[0], expected[0]);
  EXPECT_TRUE(t.find("/index.html"));
}

TEST(Assets, DecodingRefusesDamagedData) {
  const AssetEntry* e = fixture_page_assets().find("/assets/index-fixture.js");
  ASSERT_NE(e, nullptr);
  // Half a stream must give an error, not the part that could be decoded.
  EXPECT_FALSE(brotli_decode(e->brotli, e->brotli_size / 2).ok());
  // Built with an explicit length, because compressed bytes may contain zeros.
  std::string with_tail(reinterpret_cast<const char*>(e->brotli), e->brotli_size);
  // The stream itself is intact here, so only the check for bytes left after its end can refuse
  // it.
  with_tail += "xx";
  EXPECT_FALSE(brotli_decode(reinterpret_cast<const unsigned char*>(with_tail.data()), with_tail.size()).ok());
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(junk, sizeof junk).ok());
}

TEST(Assets, ATableWithoutDocumentFailsInsteadOfServingNothing) {
  // With no entries even the last fallback, "/index.html", finds nothing, and serve_asset turns
  // the null entry into an error.
  AssetTable empty({}, {});
  EXPECT_FALSE(serve_asset(empty, "/").ok());
}

}  // namespace
}  // namespace tavro::shell
