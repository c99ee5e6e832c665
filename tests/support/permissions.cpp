#include "tests/support/permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace tavro::test {

bool with_file_permissions_enforced(const std::function<void()>& work) {
  bool dropped = false;
  // Capabilities belong to a thread: the raw call changes this one only, and
  // the rest of the test process keeps its own.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, caps) != 0) return;
    dropped = true;
    work();
  }).join();
  return dropped;
}

}  // namespace tavro::test
