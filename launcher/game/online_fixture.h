// Test fixture: a launcher state signed in to the fake community service
// over real loopback sockets.
#pragma once

#include <memory>
#include <string>

#include "launcher/core/app_state.h"
#include "launcher/core/test_state.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::game::test {

struct Online {
  Online();
  // The state anew with these settings (this community's address is kept
  // unless `settings` names another).
  void rebuild(core::Settings settings, std::shared_ptr<eden::EdenBridge> bridge = nullptr);
  core::Settings initial() const;

  tavro::test::FakeCommunity fake;
  std::string address = fake.base_url();
  core::test::TestState t;
  std::shared_ptr<core::AppState> state;
};

}  // namespace tavro::game::test
