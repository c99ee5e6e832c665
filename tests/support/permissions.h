// Tests of files the player can't read run as root here, and root reads a
// file of mode 000 all the same: the work runs on a thread of its own that
// has dropped root's overrides of file permissions, so such a file refuses
// it (EACCES) as it refuses a player.
#pragma once

#include <functional>

namespace tavro::test {

// Runs `work` on that thread and waits for it. False, without running it,
// when the thread couldn't drop the overrides.
bool with_file_permissions_enforced(const std::function<void()>& work);

}  // namespace tavro::test
