#include "radio_plugin/src/exports.h"

#include <cstddef>

#include "radio_plugin/src/plugin.h"

namespace {

using tavro::radio::Plugin;

// The version marker that the launcher's installer reads out of this file.
// The marker's prefix occurs in the library only here, and the exported
// version points into it, so the two cannot disagree.
[[gnu::used]] const char kVersionMarker[] = "TAVRO-RADIO-VERSION=0.2.0";
constexpr std::size_t kMarkerPrefix = 20;

constexpr char kDescription[] =
    "Ostrel's replay transcripts. Only while you're on a Ostrel game server and your radio transcripts setting on "
    "the website is on, it keeps the last 15 seconds of what you send, in memory, so your ACRE2 radio calls can be "
    "sent. Nothing else is kept or sent. The Tavro launcher runs it for you; without the launcher, sign in from "
    "Plugins, Tavro radio transcripts. Switch it off on the website.";

// Made once and never destroyed: threads of the plugin may still run while
// the process ends, and nothing may be torn down under them.
Plugin& plugin() {
  static Plugin* instance = new Plugin(tavro::radio::platform_deps());
  return *instance;
}

}  // namespace

// Nothing may unwind into TeamSpeak: a call that fails does nothing.
extern "C" {

TAVRO_RADIO_API const char* ts3plugin_name() { return "Tavro radio transcripts"; }
TAVRO_RADIO_API const char* ts3plugin_version() { return kVersionMarker + kMarkerPrefix; }
TAVRO_RADIO_API int ts3plugin_apiVersion() { return tavro::radio::ts3::kApiVersion; }
TAVRO_RADIO_API const char* ts3plugin_author() { return "Ostrel"; }
TAVRO_RADIO_API const char* ts3plugin_description() { return kDescription; }
TAVRO_RADIO_API void ts3plugin_setFunctionPointers(const void*) {}
TAVRO_RADIO_API void ts3plugin_registerPluginID(const char*) {}

TAVRO_RADIO_API int ts3plugin_init() {
  try {
    return plugin().init();
  } catch (...) {
    return 0;
  }
}

TAVRO_RADIO_API void ts3plugin_shutdown() {
  try {
    plugin().shutdown();
  } catch (...) {
  }
}

TAVRO_RADIO_API void ts3plugin_freeMemory(void* data) { tavro::radio::ts3::free_block(data); }

TAVRO_RADIO_API void ts3plugin_initMenus(tavro::radio::ts3::PluginMenuItem*** menuItems, char** menuIcon) {
  try {
    Plugin::init_menus(menuItems, menuIcon);
  } catch (...) {
  }
}

TAVRO_RADIO_API void ts3plugin_onMenuItemEvent(std::uint64_t, std::int32_t, int menuItemID, std::uint64_t) {
  try {
    plugin().on_menu_item(menuItemID);
  } catch (...) {
  }
}

TAVRO_RADIO_API void ts3plugin_onEditCapturedVoiceDataEvent(std::uint64_t, short* samples, int sampleCount,
                                                             int channels, int* edited) {
  plugin().on_captured_voice(samples, sampleCount, channels, edited);
}

}  // extern "C"
