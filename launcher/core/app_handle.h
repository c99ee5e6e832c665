// What the core needs of the desktop shell's application: emitting events to
// the page, bringing the window "main" forward and ending the launcher.
#pragma once

#include <string>
#include <string_view>

namespace tavro::core {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to the page; `payload_json` is JSON text. Never fails
  // towards the caller; safe from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Restores the window "main" from minimised and focuses it, if it exists.
  virtual void show_main_window() = 0;
  // Ends the shell's main loop; the process then ends with `exit_code`.
  // Safe from any thread; returns at once.
  virtual void exit(int exit_code) = 0;
};

}  // namespace tavro::core
