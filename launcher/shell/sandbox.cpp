/*
 * Finds bubblewrap and tries it out with a harmless command. The caller passes what find_bwrap
 * returned to check_web_sandbox, which turns each way the trial can fail into an error text.
 */
#include "launcher/shell/sandbox.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/platform/files.h"
#include "launcher/platform/process.h"

namespace tavro::shell {

namespace fs = std::filesystem;

std::optional<fs::path> find_bwrap() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // With no colon left this takes the whole rest: "/a:/b" gives "/a", then "/b", and the loop
      // ends.
      std::string_view dir = rest.substr(0, colon);
      // An empty entry is skipped and not read as the working folder.
      if (!dir.empty() && platform::is_existing_file(fs::path(dir) / "bwrap")) return fs::path(dir) / "bwrap";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (platform::is_existing_file("/usr/bin/bwrap")) return fs::path("/usr/bin/bwrap");
  return std::nullopt;
}

Status check_web_sandbox(const std::optional<fs::path>& bwrap) {
  // Comes before the test for a missing bwrap, which therefore is no failure inside a Flatpak.
  if (platform::is_existing_file("/.flatpak-info")) return {};
  if (!bwrap) return Error("bubblewrap (bwrap) isn't installed");
  // The namespaces and mounts the web process gets; bubblewrap runs itself
  // inside, the one program sure to be there.
  auto ran = platform::run_and_wait(bwrap->string(),
                                    {"--die-with-parent", "--unshare-pid", "--unshare-uts", "--unshare-net",
                                     "--unshare-ipc", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--",
                                     bwrap->string(), "--version"},
                                    std::chrono::seconds(5));
  // Three outcomes in turn: the run itself failed (death by a signal included), the time ran out,
  // or the program ended with a status.
  if (!ran) return ran.error();
  if (!*ran) return Error("bubblewrap didn't start within 5 s");
  if (**ran != 0) return Error("bubblewrap ended with exit status " + std::to_string(**ran));
  return {};
}

}  // namespace tavro::shell
