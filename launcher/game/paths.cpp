/*
 * Checks a chosen Proton folder and brings launch options into one form, where blank texts and
 * zero limits become unset.
 */
#include "launcher/game/paths.h"

#include "common/text/text.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

Result<fs::path> check_proton_dir(const std::string& path) {
  fs::path p = path;
  fs::path dir = p;
  // The script itself is accepted as well as its folder: "/p/proton" becomes "/p", which must then
  // pass the same check below.
  if (p.filename() == "proton" && platform::is_existing_file(p))
    dir = p.has_parent_path() ? p.parent_path() : p;
  if (platform::is_existing_file(dir / "proton")) return dir;
  return Error(path + " isn't a Proton folder (it has no `proton` script)");
}

core::LaunchOptions normalize_launch_options(core::LaunchOptions o) {
  auto trimmed_or_none = [](std::optional<std::string>& v) {
    if (v) v = text::non_blank(std::string_view(*v));
  };
  // A path stays as typed (untrimmed), but "~" is the home folder.
  auto blank_path_none = [](std::optional<std::string>& v) {
    // The lossy conversion serves only the blank test; the stored path keeps its original bytes.
    if (v && text::is_blank(text::utf8_lossy(*v))) v.reset();
    if (v) v = platform::expand_home(*v);
  };
  trimmed_or_none(o.unit);
  trimmed_or_none(o.malloc);
  blank_path_none(o.par_file);
  blank_path_none(o.profiles_dir);
  if (o.cpu_count == 0) o.cpu_count.reset();
  if (o.max_mem == 0u) o.max_mem.reset();
  if (o.max_vram == 0u) o.max_vram.reset();
  // Larger values are capped, so 9 becomes 7, while 0 stays a set value, unlike the limits above.
  if (o.ex_threads && *o.ex_threads > 7) o.ex_threads = 7;
  o.extra = std::string(text::trim(o.extra));
  return o;
}

}  // namespace tavro::game
