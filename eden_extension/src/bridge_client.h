// The extension's side of the Eden bridge: one loopback connection to the
// launcher, kept up for as long as the game runs. Request lines become script
// texts in the queue; the scripts' lines go back through send_line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "eden_extension/src/bridge_address.h"
#include "eden_extension/src/bridge_json.h"
#include "eden_extension/src/extension_state.h"

namespace tavro::eden {

// The pause between connection attempts. It answers whether to go on: the
// game's pause waits 2 s and always goes on; tests end the loop with it.
using Pause = std::function<bool()>;

// Connects, sends the opening line, queues every request that arrives, and
// after each attempt clears the connection and pauses. Runs on a thread of
// its own until `pause` answers false (in the game: never).
void connection_loop(std::shared_ptr<ExtensionState> state, BridgeAddress address, Pause pause);

// Writes the value as one line on the current connection, or drops it when
// there is none. A failed write ends the sending side of the connection.
void send_line(ExtensionState& state, const Json& value);

// The script text of a request ["id","cmd",args], or nothing when the value is
// not an object with string "id" and "cmd".
std::optional<std::string> request_to_sqf(const Json& value);

// The first line of every connection, with its line feed.
std::string opening_line(std::string_view token);

}  // namespace tavro::eden
