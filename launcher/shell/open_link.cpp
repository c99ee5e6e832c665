/*
 * Opens a link on a detached thread; a failed opener and a failed thread start share one log
 * helper.
 */
#include "launcher/shell/open_link.h"

#include "launcher/core/log.h"
#include "launcher/core/threads.h"
#include "launcher/platform/process.h"

namespace tavro::shell {

void open_clicked_link(const std::string& uri) {
  // Copies `uri`, since the thread may outlive the caller's string.
  auto failed = [uri](const Error& why) { core::log_warn_line("couldn't open " + uri + ": " + why.to_string()); };
  auto started = core::start_detached("open link", [uri, failed] {
    if (auto opened = platform::open_with_system(uri); !opened) failed(opened.error());
  });
  if (!started) failed(Error("couldn't start its opener", started.error()));
}

}  // namespace tavro::shell
