// The Eden bridge as the rest of the launcher sees it: whether an editor is
// connected, what the game needs to connect, and the editor requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.h"

namespace tavro::eden {

using Json = json::Out;

// Where push messages of a connected editor tool go (the review relay).
using PushSender = std::function<void(Json)>;

class EdenBridge {
 public:
  virtual ~EdenBridge() = default;
  // The connected editor's last hello value (an empty object when it sent
  // none), or nothing when no editor is connected.
  virtual std::optional<Json> bridge_state() = 0;
  // What the game's editor extension needs to connect: the loopback
  // listener's port and the connection token.
  virtual std::uint16_t port() const = 0;
  virtual std::string token() const = 0;
  // Sends one command to the connected editor and waits at most `timeout`
  // for its answer. Always an answer: the editor's own, or a failure record
  // when no editor is connected or none answered in time.
  virtual Json editor_request(std::string_view cmd, const Json& args, std::chrono::milliseconds timeout) = 0;
  // Installs where push messages go, replacing any earlier receiver.
  virtual void set_review_sender(PushSender sender) = 0;
};

}  // namespace tavro::eden
