// The one way a path from the service becomes a path on disk: whatever it
// accepts stays below the base, level for level.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "launcher/sync/manifest.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rel = fuzz::as_text(data, size);
  const std::filesystem::path base = "/mods/base";
  auto joined = sync::safe_join(base, rel);
  // Checked before the early return, so a refused text must also be refused by the separate check.
  fuzz::require(joined.ok() == sync::is_safe_relative(rel), "the check and the join agree");
  auto folder = sync::safe_join_mod_folder(base, rel);
  // One way only: a path that joins may still be refused as a mod folder.
  fuzz::require(!folder || joined, "a mod folder is a safe path");
  fuzz::require(!folder || rel.find(';') == std::string_view::npos, "a mod folder holds no ';'");
  if (!joined) return 0;
  // Counted from the raw text, one more than its slashes: "a/b/c" has two, so three levels are
  // expected.
  std::size_t levels = 1 + static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
  std::size_t seen = 0;
  auto it = joined->begin();
  // Steps over "/", "mods" and "base", leaving `it` at the first level that came from the text.
  for (auto b = base.begin(); b != base.end(); ++b, ++it) fuzz::require(*it == *b, "the path begins with the base");
  for (; it != joined->end(); ++it, ++seen) {
    std::string level = it->string();
    // A trailing slash would show up here as an empty last element.
    fuzz::require(level != "." && level != ".." && !level.empty(), "no level climbs or vanishes");
    fuzz::require(level.find('/') == std::string::npos, "one level is one name");
  }
  fuzz::require(seen == levels, "each level of the text is one level below the base");
  fuzz::require(joined->lexically_normal() == *joined, "the joined path is already normal");
  return 0;
}
