#include "launcher/core/errors.h"

#include "common/text/text.h"
#include "launcher/core/log.h"

namespace tavro::core {

namespace {
// A message can carry what a service sent; the page and the log get its
// beginning, which says what failed.
std::string for_page(std::string_view message) { return text::cut_for_message(message, kUiMessageLimit); }
}  // namespace

UiError ui_error(Error failure) {
  if (failure.is(Marker::unauthorized)) {
    std::string message = for_page(failure.message());
    log_info_line("signed out by the server: " + message);
    return {"unauthorized", std::move(message)};
  }
  if (failure.is(Marker::cancelled)) return {"cancelled", "cancelled"};
  std::string message = for_page(failure.to_string());
  log_error_line(message);
  // The whole text is in the log; the player reads the peer's own words.
  if (const auto& words = failure.player_words()) return {"error", for_page(*words)};
  return {"error", std::move(message)};
}

UiError ui_error_with_kind(const std::string& kind, const std::string& message) {
  std::string cut = for_page(message);
  if (kind == "setup")
    log_warn_line(cut);
  else
    log_error_line(cut);
  return {kind, std::move(cut)};
}

UiError error_status(std::string message) {
  message = for_page(message);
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
