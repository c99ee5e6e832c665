#include "launcher/shell/app_config.h"

#include <gtest/gtest.h>

namespace tavro::shell {
namespace {

TEST(AppOrigin, OnlyThePagesOwnOriginCounts) {
  for (const char* uri : {"tavro-app://localhost", "tavro-app://localhost/", "tavro-app://localhost/index.html",
                          "tavro-app://localhost/assets/x.js?v=1#top"})
    EXPECT_TRUE(is_app_uri(uri)) << uri;
  for (const char* uri : {"", "tavro-app://localhost.example.org/", "tavro-app://localhostx/",
                          "tavro-app://localhost:8080/", "tavro-app://localhost@example.org/",
                          "tavro-app://other/", "tavro://localhost/", "https://localhost/", "about:blank",
                          "file:///tavro-app://localhost/", "TAVRO-APP://LOCALHOST/"})
    EXPECT_FALSE(is_app_uri(uri)) << uri;
}

}  // namespace
}  // namespace tavro::shell
