#include <gtest/gtest.h>

#include "launcher/service/rest.h"

namespace tavro::service {
namespace {

TEST(CommunityAddress, IsCheckedAndKeptAsTyped) {
  const std::string https_only = "the address must start with https://";
  const std::string empty = "enter your community's Tavro address";
  struct Case {
    std::string typed;
    std::string result;  // the address, or the error's whole text
    bool ok;
  };
  const Case cases[] = {
      {"  example.com///  ", "https://example.com", true},
      {"\t c.example:8443/Path/sub/ \n", "https://c.example:8443/Path/sub", true},
      {"HTTPS://C.Example", "HTTPS://C.Example", true},
      {"https://c.example/", "https://c.example", true},
      {"", empty, false},
      {"   ", empty, false},
      {" /// ", empty, false},
      {"ftp://files.example", https_only, false},
      {"steam://run/107410", https_only, false},
      {"file:///srv/tavro", https_only, false},
      // Plain http only to this machine: a token must not cross the network in clear.
      {"http://c.example", https_only, false},
      {"http://localhost.evil.example", https_only, false},
      {"http://127.0.0.1.nip.io", https_only, false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://127.9.9.9", "http://127.9.9.9", true},
      {"HTTP://LOCALHOST:3000", "HTTP://LOCALHOST:3000", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
  };
  for (const auto& c : cases) {
    auto r = validate_community_address(c.typed);
    ASSERT_EQ(r.ok(), c.ok) << c.typed;
    EXPECT_EQ(r.ok() ? *r : r.error().to_string(), c.result) << c.typed;
  }
}

TEST(CommunityAddress, AnAddressThatDoesNotParseCarriesTheParsersReason) {
  for (const char* typed : {"https://exa mple.com", "c.example:99999", "https://[::1"}) {
    auto r = validate_community_address(typed);
    ASSERT_FALSE(r.ok()) << typed;
    EXPECT_EQ(r.error().message(), "that isn't a valid web address") << typed;
    ASSERT_EQ(r.error().causes().size(), 1u) << typed;
    EXPECT_FALSE(r.error().causes()[0].empty());
  }
}

}  // namespace
}  // namespace tavro::service
