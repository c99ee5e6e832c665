/*
 * Turns the served JSON into a LauncherBuild and decides whether it is worth offering. Both record
 * types are read through read_either_form, so an object release may hold array files.
 * available_update picks one candidate version from the files that fit the platform, compares it
 * with the running version, and then asks installable_file whether that same version can be
 * installed from here. No state is kept between calls.
 */
#include "launcher/update/release.h"

#include <tuple>

#include "common/text/text.h"
#include "launcher/core/version.h"
#include "launcher/update/semver.h"

namespace tavro::update {

namespace {

// A record written as an array of its fields in declaration order; trailing
// fields that have a default may be left out.
template <class T>
Status read_fields_in_order(const json::Value& v, T& out) {
  const json::Array& items = v.as_array();
  constexpr auto fs = json_fields(static_cast<const T*>(nullptr));
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fs)>>;
  // Only an excess is refused here; a short array is judged field by field below. LauncherBuild
  // has three fields, so four items fail.
  if (items.size() > n)
    return Error("invalid length " + std::to_string(items.size()) + ", expected at most " + std::to_string(n) +
                 " elements" + json::at(v.end));
  Status st;
  // The fold visits the fields in order, with i as the matching array index. Once st holds an
  // error the remaining fields are skipped, so the first error is the one returned.
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        auto one = [&](const auto& field) {
          if (st.ok()) {
            if (i < items.size())
              st = json::detail::read_field(field, items[i], out);
            else if (field.presence == json::Presence::required)
              st = Error("missing field `" + std::string(field.key) + "`" + json::at(v.end));
          }
          ++i;
        };
        (one(f), ...);
      },
      fs);
  return st;
}

template <class T>
Status read_either_form(const json::Value& v, T& out) {
  if (v.is_array()) return read_fields_in_order(v, out);
  return json::read_record(v, out);
}

bool iequals_ascii(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

}  // namespace

Status tavro_json_read(const json::Value& v, LauncherFile& out) { return read_either_form(v, out); }
Status tavro_json_read(const json::Value& v, LauncherBuild& out) { return read_either_form(v, out); }

std::optional<LauncherBuild> deserialize_launcher_build(const json::Value& v) {
  LauncherBuild build;
  // A failed read may leave `build` partly filled, so it is dropped as a whole.
  if (v.is_null() || !tavro_json_read(v, build)) return std::nullopt;
  return build;
}

UpdatePlatform windows_platform() { return {"windows", "tavro-launcher.exe", "MZ"}; }

// The Linux build shows newer releases with their download page; it installs
// none by itself.
UpdatePlatform this_platform() { return {std::string(core::kPlatform), std::nullopt, ""}; }

bool fits_platform(std::string_view platform, std::string_view file_name) {
  std::string name = text::ascii_lower(file_name);
  if (platform == "windows") return name.ends_with(".exe");
  return name.ends_with(".appimage") || name.ends_with(".pkg.tar.zst");
}

// The result points into launcher.files and is valid only while that vector lives unchanged.
const LauncherFile* installable_file(const LauncherBuild& launcher, std::string_view release_file) {
  for (const LauncherFile& f : launcher.files)
    if (iequals_ascii(f.name, release_file) && f.signature && f.url.starts_with('/')) return &f;
  return nullptr;
}

std::optional<AvailableUpdate> available_update(std::string_view address, const std::optional<LauncherBuild>& launcher,
                                                std::string_view running, const UpdatePlatform& platform) {
  if (!launcher) return std::nullopt;
  std::optional<std::string> candidate;
  if (launcher->files.empty()) {
    candidate = launcher->version;
  } else {
    // Among equal versions the later entry wins, and so does one that does
    // not parse: only a newer candidate keeps its place.
    for (const LauncherFile& f : launcher->files) {
      if (!fits_platform(platform.name, f.name)) continue;
      if (!candidate || !is_newer_version(*candidate, f.version)) candidate = f.version;
    }
  }
  // With files of which none fits, there is no candidate and no offer, whatever launcher->version
  // says.
  if (!candidate || !is_newer_version(*candidate, running)) return std::nullopt;

  AvailableUpdate offer;
  offer.version = *candidate;
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  offer.url = std::string(address) + (launcher->page.starts_with('/') ? launcher->page : "/download");
  if (platform.release_file) {
    const LauncherFile* file = installable_file(*launcher, *platform.release_file);
    // The versions are compared as text, so a file marked "v1.2.0" does not match the candidate
    // "1.2.0".
    offer.auto_install = file && file->version == *candidate;
  }
  return offer;
}

}  // namespace tavro::update
