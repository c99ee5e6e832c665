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

// The window at each text size, in a screen that holds it and in ones that
// don't: the page keeps 860 x 560 of its own pixels in the smallest window.
TEST(WindowFit, ThePageKeepsItsRoomAtEveryTextSize) {
  const WindowConfig w = app_context(window_icon_assets()).window;
  struct Case {
    double scale;
    int room_width, room_height;
    WindowFit fit;
  };
  const Case cases[] = {
      {1.0, 1600, 1000, {860, 560, 1180, 760, 1.0}},
      {1.25, 1600, 1000, {1075, 700, 1475, 950, 1.0}},
      {1.5, 1600, 1000, {1290, 840, 1600, 1000, 1.0}},
      {1.1, 1920, 1050, {946, 616, 1298, 836, 1.0}},
      // Small text: a smaller window holds the same page.
      {0.8, 1600, 1000, {688, 448, 944, 608, 1.0}},
      // The screen can't hold the page's minimum at that size: the web view
      // zooms back until it can.
      {1.5, 1280, 720, {1106, 720, 1280, 720, 720.0 / 840}},
      {2.0, 1366, 740, {1137, 740, 1366, 740, 740.0 / 1120}},
      // Never below 1:1: a screen too small for the page at that size keeps
      // the minimum the window always had.
      {1.0, 800, 500, {860, 560, 860, 560, 1.0}},
      {1.5, 800, 500, {860, 560, 860, 560, 1.0 / 1.5}},
      // No screen known, or no scale that means anything.
      {1.5, 0, 0, {1290, 840, 1770, 1140, 1.0}},
      {0.0, 1600, 1000, {860, 560, 1180, 760, 1.0}},
      {-1.0, 1600, 1000, {860, 560, 1180, 760, 1.0}},
  };
  for (const Case& c : cases) {
    const WindowFit got = fit_window(w, c.scale, c.room_width, c.room_height);
    const std::string at = std::to_string(c.scale) + " in " + std::to_string(c.room_width) + " x " +
                           std::to_string(c.room_height);
    EXPECT_EQ(got.min_width, c.fit.min_width) << at;
    EXPECT_EQ(got.min_height, c.fit.min_height) << at;
    EXPECT_EQ(got.width, c.fit.width) << at;
    EXPECT_EQ(got.height, c.fit.height) << at;
    EXPECT_NEAR(got.zoom_level, c.fit.zoom_level, 1e-9) << at;
    // The smallest window holds the whole page at the zoom it ends with.
    const double zoom = (c.scale > 0 ? c.scale : 1.0) * got.zoom_level;
    EXPECT_GE(got.min_width / zoom, w.min_width - 1e-9) << at;
    EXPECT_GE(got.min_height / zoom, w.min_height - 1e-9) << at;
  }
}

}  // namespace
}  // namespace tavro::shell
