/*
 * Sets up the state the command tests run against, with an HttpClient::create() client and the
 * fake community's address as its base URL. The constructor registers the commands, puts the token
 * in both the fake and the store, then calls rebuild. Each rebuild replaces t.state, while the
 * fake with its request counts and logs_requests carry on.
 */
#include "launcher/service/command_fixture.h"

#include "launcher/service/commands.h"
#include "launcher/service/community_requests.h"
#include "launcher/service/http_client.h"

namespace tavro::service::test {

Community::Community(bool signed_in) {
  register_service_commands(table);
  if (signed_in) {
    fake.add_token("tok");
    t.tokens->tokens[address] = "tok";
  }
  rebuild(initial());
}

core::Settings Community::initial() const {
  core::Settings s;
  s.base_url = address;
  s.player = core::Player{7, "Old Name", std::nullopt};
  return s;
}

void Community::rebuild(core::Settings settings, const std::function<void(core::AppDeps&)>& tweak) {
  core::AppDeps deps = t.deps();
  deps.http_client = [] { return HttpClient::create(); };
  deps.get_servers = [](const ApiClient& api) { return get_servers(api); };
  deps.note_logs_request = [this](const std::string& text) { logs_requests.push_back(text); };
  if (tweak) tweak(deps);
  // The settings go in as already loaded; settings.json isn't written here, so a test can check
  // that a command saved nothing.
  t.state = std::make_shared<core::AppState>(t.app, t.dir.path() / "config" / "settings.json",
                                             core::LoadedSettings{std::move(settings), false}, nullptr, deps);
}

std::pair<bool, json::Out> Community::call(const std::string& name, const std::string& args) {
  auto [ok, text] = core::test::call(table, *t.state, name, args);
  return {ok, json::Out::parse(text, nullptr, false)};
}

core::Settings Community::saved() const { return core::load_settings(t.state->settings_path()).settings; }

}  // namespace tavro::service::test
