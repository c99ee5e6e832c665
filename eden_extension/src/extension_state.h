// The extension's one piece of shared state: the game's calling thread and
// the connection thread meet only here, under its one lock.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "eden_extension/src/platform.h"

namespace tavro::eden {

inline constexpr std::string_view kExtensionVersion = "0.1.0";

struct ExtensionState {
  std::mutex lock;
  bool started = false;    // the first call has happened (and started the loop, or not)
  bool connected = false;  // the opening line of the current connection went out
  Socket writer;           // sending handle of the current connection, if any
  // Requests in script form, oldest first. Both belong to the extension, not
  // to a connection: they survive a reconnect.
  std::deque<std::string> queue;
  std::string pending;  // the rest of the request "poll" is handing out
};

}  // namespace tavro::eden
