#include "launcher/shell/app_config.h"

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

bool is_app_uri(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

}  // namespace tavro::shell
