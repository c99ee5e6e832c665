#include "launcher/shell/app_config.h"

#include <algorithm>
#include <cmath>

#include "launcher/core/deep_links.h"
#include "launcher/core/setup.h"
#include "launcher/core/version.h"

namespace tavro::shell {

AppContext app_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = "Tavro Launcher";
  c.version = core::kVersion;
  c.identifier = core::kAppIdentifier;
  c.window = WindowConfig{
      .label = "main",
      .content = "/index.html",
      .title = "Tavro Launcher",
      .width = 1180,
      .height = 760,
      .min_width = 860,
      .min_height = 560,
      .background = {9, 9, 11, 255},
      .resizable = true,
  };
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.link_schemes = {std::string(core::kLinkScheme)};
  c.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.assets = &assets;
  c.window_icons = &window_icon_assets();
  return c;
}

WindowFit fit_window(const WindowConfig& w, double text_scale, int room_width, int room_height) {
  // A scale the desktop can't mean (none read, a broken setting) is 1:1.
  const double scale = text_scale >= 0.25 && text_scale <= 8 ? text_scale : 1.0;
  double level = 1.0;
  if (room_width > 0 && room_height > 0)
    level = std::min({1.0, room_width / (w.min_width * scale), room_height / (w.min_height * scale)});
  // The page at 1:1 in a screen too small even for that keeps the minimum it
  // always had: the zoom only takes back what the text scale added.
  level = std::max(level, std::min(1.0, 1.0 / scale));
  const double zoom = scale * level;
  // Whole pixels that hold the page's size: up, past the sums' rounding noise.
  auto at_least = [zoom](double page) { return static_cast<int>(std::ceil(page * zoom - 1e-6)); };
  WindowFit fit{.min_width = at_least(w.min_width), .min_height = at_least(w.min_height), .width = 0, .height = 0,
                .zoom_level = level};
  fit.width = at_least(w.width);
  fit.height = at_least(w.height);
  if (room_width > 0) fit.width = std::min(fit.width, room_width);
  if (room_height > 0) fit.height = std::min(fit.height, room_height);
  fit.width = std::max(fit.width, fit.min_width);
  fit.height = std::max(fit.height, fit.min_height);
  return fit;
}

bool is_app_uri(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

}  // namespace tavro::shell
