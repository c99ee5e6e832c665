#include "launcher/core/errors.h"

#include "launcher/core/log.h"

namespace tavro::core {

UiError ui_error(Error failure) {
  if (failure.is(Marker::unauthorized)) {
    log_info_line("signed out by the server: " + failure.message());
    return {"unauthorized", failure.message()};
  }
  if (failure.is(Marker::cancelled)) return {"cancelled", "cancelled"};
  std::string message = failure.to_string();
  log_error_line(message);
  return {"error", std::move(message)};
}

UiError ui_error_with_kind(const std::string& kind, const std::string& message) {
  if (kind == "setup")
    log_warn_line(message);
  else
    log_error_line(message);
  return {kind, message};
}

UiError error_status(std::string message) {
  log_error_line(message);
  return {"error", std::move(message)};
}

UiError sign_in_first() { return {"unauthorized", "sign in first"}; }

UiError not_built_yet() {
  std::string message = "this part of the launcher isn't built yet";
  log_info_line(message);
  return {"error", std::move(message)};
}

}  // namespace tavro::core
