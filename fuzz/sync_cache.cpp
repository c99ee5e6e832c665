// A mod's manifest from the service and the sync cache read from a mod
// folder: the first byte picks which. A cache reads back to itself once
// written (what the sync relies on), and every path of a manifest is judged
// by the safe join without harm.
#include "fuzz/fuzz.h"
#include "launcher/sync/manifest.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto manifest = json::from_text<sync::Manifest>(text);
    if (!manifest) return 0;
    (void)sync::safe_join_mod_folder("/mods", manifest->folder);
    for (const auto& file : manifest->files) (void)sync::safe_join("/mods/m", file.path);
    return 0;
  }
  auto cache = json::from_text<sync::LocalCache>(text);
  if (!cache) return 0;
  auto written = json::to_compact(*cache);
  fuzz::require(written.ok(), "a cache that was read can be written");
  auto again = json::from_text<sync::LocalCache>(*written);
  fuzz::require(again.ok() && *again == *cache, "a written cache reads back the same");
  for (const auto& [key, entry] : cache->files) (void)sync::safe_join("/mods/m", key);
  return 0;
}
