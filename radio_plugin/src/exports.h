// The entry points the TeamSpeak 3 client looks up in the plugin library,
// by these exact undecorated names, with C linkage and the platform's
// default calling convention.
#pragma once

#include <cstdint>

#include "radio_plugin/src/ts3_interface.h"

#ifdef _WIN32
#define TAVRO_RADIO_API __declspec(dllexport)
#else
#define TAVRO_RADIO_API __attribute__((visibility("default")))
#endif

extern "C" {

TAVRO_RADIO_API const char* ts3plugin_name();
TAVRO_RADIO_API const char* ts3plugin_version();
TAVRO_RADIO_API int ts3plugin_apiVersion();
TAVRO_RADIO_API const char* ts3plugin_author();
TAVRO_RADIO_API const char* ts3plugin_description();
// The client hands over its function table (a large record passed by value,
// which the x64 calling convention passes as the address of a copy). The
// plugin never calls back into the client and does not keep it.
TAVRO_RADIO_API void ts3plugin_setFunctionPointers(const void* functions);
TAVRO_RADIO_API void ts3plugin_registerPluginID(const char* id);
// Starts the plugin; always 0 (success).
TAVRO_RADIO_API int ts3plugin_init();
// Stops it; returns once the plugin's threads have ended.
TAVRO_RADIO_API void ts3plugin_shutdown();
// Frees a block the plugin handed out; null does nothing.
TAVRO_RADIO_API void ts3plugin_freeMemory(void* data);
TAVRO_RADIO_API void ts3plugin_initMenus(tavro::radio::ts3::PluginMenuItem*** menuItems, char** menuIcon);
TAVRO_RADIO_API void ts3plugin_onMenuItemEvent(std::uint64_t serverConnectionHandlerID, std::int32_t type,
                                               int menuItemID, std::uint64_t selectedItemID);
TAVRO_RADIO_API void ts3plugin_onEditCapturedVoiceDataEvent(std::uint64_t serverConnectionHandlerID, short* samples,
                                                             int sampleCount, int channels, int* edited);

}  // extern "C"

// How a host that loads the library sees them.
using Ts3TextFn = const char* (*)();
using Ts3IntFn = int (*)();
using Ts3SetFunctionPointersFn = void (*)(const void*);
using Ts3RegisterPluginIdFn = void (*)(const char*);
using Ts3ShutdownFn = void (*)();
using Ts3FreeMemoryFn = void (*)(void*);
using Ts3InitMenusFn = void (*)(tavro::radio::ts3::PluginMenuItem***, char**);
using Ts3MenuItemEventFn = void (*)(std::uint64_t, std::int32_t, int, std::uint64_t);
using Ts3CapturedVoiceFn = void (*)(std::uint64_t, short*, int, int, int*);
