// What the TeamSpeak 3 client and the plugin agree on, declared here from
// the plugin interface's documented layout (plugin API version 26): the
// global menu's item record and the blocks the plugin hands the client.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::radio::ts3 {

inline constexpr int kApiVersion = 26;

// Menu type 0: TeamSpeak's global plugin menu.
inline constexpr std::int32_t kGlobalMenu = 0;

// One menu item, as the client reads it.
struct PluginMenuItem {
  std::int32_t type;
  std::int32_t id;
  char text[128];  // NUL-terminated
  char icon[128];  // NUL-terminated
};
static_assert(sizeof(PluginMenuItem) == 264);
static_assert(offsetof(PluginMenuItem, type) == 0);
static_assert(offsetof(PluginMenuItem, id) == 4);
static_assert(offsetof(PluginMenuItem, text) == 8);
static_assert(offsetof(PluginMenuItem, icon) == 136);

// Every block handed to the client is zero-filled and 16-byte aligned, and
// has this header in front: its first 8 bytes hold the whole block's size.
inline constexpr std::size_t kBlockHeader = 16;
inline constexpr std::size_t kMenuArrayBlock = kBlockHeader + 4 * sizeof(void*);  // three items and the end
inline constexpr std::size_t kMenuItemBlock = kBlockHeader + sizeof(PluginMenuItem);
inline constexpr std::size_t kMenuIconBlock = kBlockHeader + 128;
static_assert(kMenuArrayBlock == 48 && kMenuItemBlock == 280 && kMenuIconBlock == 144);

// A zero-filled block of `payload` bytes behind its header; the address
// after the header.
void* allocate_block(std::size_t payload);
// Frees a block by the size in its header; null does nothing.
void free_block(void* handed_out);

}  // namespace tavro::radio::ts3
