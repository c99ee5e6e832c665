/*
 * Builds a launcher state that reaches the fake community through a real HTTP client. The
 * constructor registers one token with both the fake and the launcher's token store before rebuild
 * creates the state; a later rebuild replaces only state, keeping fake and t.
 */
#include "launcher/game/online_fixture.h"

#include "launcher/service/community_requests.h"
#include "launcher/service/http_client.h"

namespace tavro::game::test {

Online::Online() {
  fake.add_token("tok");
  t.tokens->tokens[address] = "tok";
  rebuild(initial());
}

core::Settings Online::initial() const {
  core::Settings s;
  s.base_url = address;
  return s;
}

void Online::rebuild(core::Settings settings, std::shared_ptr<eden::EdenBridge> bridge) {
  core::AppDeps deps = t.deps();
  deps.http_client = [] { return service::HttpClient::create(); };
  deps.get_servers = [](const service::ApiClient& api) { return service::get_servers(api); };
  deps.now = [] { return std::chrono::steady_clock::now(); };
  state = std::make_shared<core::AppState>(t.app, t.dir / "config/settings.json",
                                           core::LoadedSettings{std::move(settings), false}, std::move(bridge), deps);
}

}  // namespace tavro::game::test
