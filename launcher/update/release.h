// The launcher release a community serves (the `launcher` member of its
// info), which files of it fit this system, and whether it offers an update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/json/value.h"
#include "common/result.h"

namespace tavro::update {

// One downloadable file of a release.
struct LauncherFile {
  std::string kind;  // carried along; nothing depends on it
  std::string name;
  std::string url;  // installed only when it is a path under the community address
  std::string version;
  std::uint64_t size = 0;  // used when a download announces no length
  std::string sha256;      // carried along; only the signed digest is trusted
  std::optional<std::string> signature;  // the release-signature text
};
constexpr auto json_fields(const LauncherFile*) {
  using namespace json;
  using F = LauncherFile;
  return fields(required("kind", &F::kind), required("name", &F::name), required("url", &F::url),
                defaulted("version", &F::version), defaulted("size", &F::size),
                defaulted("sha256", &F::sha256), defaulted("signature", &F::signature));
}

// The release a community serves.
struct LauncherBuild {
  std::string version;  // used only when `files` is empty
  std::string page = "/download";
  std::vector<LauncherFile> files;
};
constexpr auto json_fields(const LauncherBuild*) {
  using namespace json;
  using B = LauncherBuild;
  return fields(required("version", &B::version), defaulted("page", &B::page), defaulted("files", &B::files));
}

// Both records are read strictly, as an object or as an array of their
// fields in order (trailing fields with a default may be left out).
Status tavro_json_read(const json::Value& v, LauncherFile& out);
Status tavro_json_read(const json::Value& v, LauncherBuild& out);

// The `launcher` member of the community info: a valid release, or none for
// null, any other value or any invalid part.
std::optional<LauncherBuild> deserialize_launcher_build(const json::Value& v);

// What this system installs and which served files fit it.
struct UpdatePlatform {
  std::string name;  // "windows", "linux"
  // The release file the launcher can install by itself (compared without
  // regard to ASCII case); none: it never installs by itself.
  std::optional<std::string> release_file;
  // How that file begins.
  std::string magic;
};
// The Windows build's rules: "tavro-launcher.exe", starting with "MZ".
UpdatePlatform windows_platform();
// This build's rules.
UpdatePlatform this_platform();

// Whether a file named `file_name` is a download for `platform`: ".exe" for
// "windows", ".appimage" or ".pkg.tar.zst" for any other (ASCII case ignored).
bool fits_platform(std::string_view platform, std::string_view file_name);

// The reply of `check_update` when a newer release is served.
struct AvailableUpdate {
  std::string version;  // as the community wrote it
  std::string url;      // the download page
  bool auto_install = false;
};
constexpr auto json_fields(const AvailableUpdate*) {
  using namespace json;
  using U = AvailableUpdate;
  return fields(required("version", &U::version), required("url", &U::url), required("auto", &U::auto_install));
}

// Whether `launcher` offers a release newer than `running` for `platform`,
// where its download page is and whether the launcher can install it itself.
std::optional<AvailableUpdate> available_update(std::string_view address, const std::optional<LauncherBuild>& launcher,
                                                std::string_view running, const UpdatePlatform& platform);

// The first file named `release_file` (ASCII case ignored) that carries a
// signature and lies under the community address (its url begins with "/").
const LauncherFile* installable_file(const LauncherBuild& launcher, std::string_view release_file);

}  // namespace tavro::update
