// A demo community for the fake service, read from a folder: its
// "community.json" names the community, the player, the mods (each served
// from a subfolder of real files, plus optional generated files of a given
// size), the servers, today's sessions with their mission files, the
// getting-started checklist, TeamSpeak linking, the radio status and a few
// web pages. Manifests, sizes and digests are made from the files at load;
// session times are counted from now; "{base}" anywhere in the file stands
// for the fake's address.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::test {

Status load_demo(FakeCommunity& fake, const std::filesystem::path& folder);

}  // namespace tavro::test
