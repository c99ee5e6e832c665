/*
 * Starts the new launcher with the old one's process id in its environment, and in the new one
 * polls /proc until that process is gone or the limit has passed.
 */
#include "launcher/update/restart.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "launcher/platform/process.h"

namespace tavro::update {

Status start_new_launcher(const std::filesystem::path& exe) {
  platform::SpawnOptions options;
  options.env.emplace_back(kReplacesVariable, std::to_string(::getpid()));
  return platform::spawn_detached(exe, {}, options);
}

bool process_running(pid_t pid) {
  // /proc/<pid>/stat: "pid (comm) state ..."; comm may hold blanks and ")".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  // The last ")" ends the name: in "7 (a) b) S 1" the state is S.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit, const ProcessWait& wait) {
  const auto end = wait.now() + limit;
  for (;;) {
    if (!wait.running(pid)) return true;
    // Checked after the process, so one that has ended counts even when the time is up.
    if (wait.now() >= end) return false;
    wait.sleep(kReplacedPoll);
  }
}

void wait_for_replaced_launcher() {
  const char* value = std::getenv(kReplacesVariable);
  if (!value) return;
  // Copied first, since removing the variable may invalidate the pointer from getenv.
  std::string text = value;
  ::unsetenv(kReplacesVariable);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be a positive number that fits pid_t; "12x" is ignored without waiting.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return;
  ProcessWait wait;
  wait.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  (void)wait_for_process_end(pid, kReplacedWaitLimit, wait);
}

}  // namespace tavro::update
