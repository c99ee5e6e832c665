// The TeamSpeak 3 installer as the fake serves it for the launcher's install
// tests: bytes made up on the spot (a Windows program's "MZ" first), never
// the vendor's file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/support/fake_service/fake_community.h"

namespace tavro::test {

// `size` bytes standing in for an installer.
std::string installer_bytes(std::size_t size);

// Serves installer_bytes(size) at `route` and gives their SHA-256 (lowercase
// hex), the digest the launcher is then told to expect.
std::string serve_installer(FakeCommunity& fake, std::string_view route, std::size_t size);

}  // namespace tavro::test
