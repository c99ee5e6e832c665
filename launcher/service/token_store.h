// Where the player's sign-in token is kept, per community address.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace tavro::service {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Every failure of the store counts as no token.
  virtual std::optional<std::string> load(const std::string& base_url) = 0;
  virtual Status store(const std::string& base_url, const std::string& token) = 0;
  virtual Status remove(const std::string& base_url) = 0;
};

}  // namespace tavro::service
