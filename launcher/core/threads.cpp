/*
 * Starts detached threads and turns a refusal by the system into a Status or a logged line instead
 * of an exception.
 */
#include "launcher/core/threads.h"

#include <system_error>
#include <thread>

#include "launcher/core/log.h"
#include "launcher/platform/files.h"

namespace tavro::core {

Status start_detached(std::string name, std::function<void()> body) {
  try {
    // The thread owns its name and body, since it can outlive this call.
    std::thread([name = std::move(name), body = std::move(body)] { guard_thread(name, body); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return Error(platform::os_error_text(e.code().value()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

bool start_detached_or_log(std::string name, std::function<void()> body) {
  // Built first, because name is moved away below.
  std::string what = "couldn't start the thread '" + name + "'";
  auto started = start_detached(std::move(name), std::move(body));
  if (!started) log_error_line(Error(std::move(what), started.error()).to_string());
  return started.ok();
}

}  // namespace tavro::core
