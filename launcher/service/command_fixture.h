// A launcher state wired to the fake community service over real sockets,
// for the tests of the service commands and checks.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "launcher/core/app_state.h"
#include "launcher/core/dispatcher.h"
#include "launcher/core/test_state.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::service::test {

using tavro::test::Fault;
using tavro::test::FakeCommunity;

// The JSON of an error answer as the page receives it.
inline json::Out ui_error(const std::string& kind, const std::string& message) {
  return json::Out{{"kind", kind}, {"message", message}};
}

struct Community {
  // `signed_in`: the fake accepts "tok" and the store holds it for the address.
  explicit Community(bool signed_in = true);

  // Builds the state anew from `settings`, with `tweak` applied to its deps.
  void rebuild(core::Settings settings, const std::function<void(core::AppDeps&)>& tweak = {});
  // The settings the fixture starts with: this community, a remembered player.
  core::Settings initial() const;

  // Calls a command; the answer's JSON parsed.
  std::pair<bool, json::Out> call(const std::string& name, const std::string& args = "{}");
  // The settings as saved on disk.
  core::Settings saved() const;
  std::size_t requests(std::string_view route) const { return fake.count(route); }

  FakeCommunity fake;
  std::string address = fake.base_url();
  core::test::TestState t;
  core::CommandTable table;
  std::vector<std::string> logs_requests;
  core::AppState& state() { return *t.state; }
};

}  // namespace tavro::service::test
