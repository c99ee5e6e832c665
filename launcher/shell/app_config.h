// The compiled-in configuration the shell builds its one window and the
// page's origin from. Nothing in it comes from the user or the environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/shell/assets.h"

namespace tavro::shell {

// The page's origin: the shell's own scheme, the same in every run so the
// page's storage is found again. Not `tavro`, which is the join links'.
inline constexpr const char* kAppScheme = "tavro-app";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kAppOrigin = "tavro-app://localhost";

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

struct WindowConfig {
  std::string label;
  std::string content;  // a path of the page's own files
  std::string title;
  double width, height;
  double min_width, min_height;
  Rgba background;
  bool resizable;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;
  std::vector<std::string> link_schemes;
  std::vector<std::string> package_icons;
  const AssetTable* assets;
  const AssetTable* window_icons;  // PNG images of the program icon
};

// Builds the configuration around the page's asset table.
AppContext app_context(const AssetTable& assets);

// The window at the desktop's text size. WebKit zooms the page by the
// desktop's text scale (a "large text" setting, GDK_DPI_SCALE), so the
// window's sizes, which the configuration gives for the page at 1:1, grow
// with it: the page keeps the room its layout is made for. Where the screen
// can't hold that minimum, the web view zooms the page back as far as it
// must, never below 1:1, so the text is as large as the screen allows.
struct WindowFit {
  int min_width, min_height;  // the window's minimum, in the window's pixels
  int width, height;          // its first size
  double zoom_level;          // the web view's own zoom, on top of the text scale
};

// `room_width` and `room_height`: what the screen holds for the window's
// inside (its work area less the window's frame).
WindowFit fit_window(const WindowConfig& window, double text_scale, int room_width, int room_height);

// The program icon (launcher/shell/icons).
const AssetTable& window_icon_assets();

// Whether a URI is on the page's origin.
bool is_app_uri(std::string_view uri);

}  // namespace tavro::shell
