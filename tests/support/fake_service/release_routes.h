// Launcher releases for the fake community: the `launcher` member of /info
// and the release files it names, served with ranges like any other file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_service/fake_community.h"

namespace tavro::test {

struct ReleaseFile {
  std::string kind = "installer";
  std::string name;
  std::string version;
  std::string bytes;
  // The release-signature text; none leaves the member null.
  std::optional<std::string> signature;
  // Where it is served; "/releases/<version>/<name>" when none.
  std::optional<std::string> url;
  // The listed size; the real size when none.
  std::optional<std::uint64_t> size;
};

struct ServedRelease {
  std::string version;
  std::string page = "/download";
  std::vector<ReleaseFile> files;
};

// Puts the release into /info (the rest of the document stays) and serves
// each file whose url is a path at its route; returns the `launcher` JSON.
std::string serve_release(FakeCommunity& fake, const ServedRelease& release);

// What the fake program's "launcher-release VERSION" serves: a Linux build
// (an AppImage) of that version, unsigned.
ServedRelease appimage_release(const std::string& version);

}  // namespace tavro::test
