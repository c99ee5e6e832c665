// The Eden bridge as the rest of the launcher sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/value.h"

namespace tavro::eden {

class EdenBridge {
 public:
  virtual ~EdenBridge() = default;
  // The connected editor's last hello value (an empty object when it sent
  // none), or nothing when no editor is connected.
  virtual std::optional<json::Value> bridge_state() = 0;
  // What the game's editor extension needs to connect: the loopback
  // listener's port and the connection token.
  virtual std::uint16_t port() const = 0;
  virtual std::string token() const = 0;
};

}  // namespace tavro::eden
