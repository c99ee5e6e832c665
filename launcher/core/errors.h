// The record every failing command returns to the page, and the builders that
// classify a failure and log it at the level its kind calls for.
#pragma once

#include <cstddef>
#include <string>

#include "common/json/record.h"
#include "common/result.h"

namespace tavro::core {

struct UiError {
  std::string kind;  // "error", "setup", "unauthorized" or "cancelled"
  std::string message;
  bool operator==(const UiError&) const = default;
};
constexpr auto json_fields(const UiError*) {
  using namespace json;
  return fields(required("kind", &UiError::kind), required("message", &UiError::message));
}

template <class T>
using UiResult = Result<T, UiError>;

// Longer messages are cut to this many bytes (and "…") for the page and the log.
inline constexpr std::size_t kUiMessageLimit = 8 << 10;

inline constexpr const char* kUnauthorizedText = "your sign-in has expired or was revoked; sign in again";

// The failure a reply with HTTP status 401 becomes.
inline Error unauthorized() { return Error::marked(Marker::unauthorized, kUnauthorizedText); }
// The failure of a job the player cancelled.
inline Error cancelled() { return Error::marked(Marker::cancelled, "cancelled"); }

// Classifies a failure: a refused sign-in (INFO line), a cancelled job (no
// line), anything else (ERROR line with the whole cause chain; the page gets
// the failure's player words in its place when a peer gave some).
UiError ui_error(Error failure);
// A fixed refusal of kind "error" (ERROR line) or "setup" (WARN line).
UiError ui_error_with_kind(const std::string& kind, const std::string& message);
// Kind "error" for a message formatted on the spot (ERROR line).
UiError error_status(std::string message);
// Kind "unauthorized" without a log line: no sign-in is stored.
UiError sign_in_first();
// Kind "error" for a part of the launcher that isn't there yet. Logged at
// INFO only: it is no fault of the player's set-up, so it never becomes an
// error report to the community's staff.
UiError not_built_yet();

}  // namespace tavro::core
