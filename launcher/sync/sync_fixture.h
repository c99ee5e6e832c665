// A community service on loopback (the fake) with the real service client
// in front of it, for the mod sync's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "launcher/service/http_client.h"
#include "launcher/service/server_records.h"
#include "launcher/sync/service_mods.h"
#include "launcher/sync/sync_test_support.h"
#include "launcher/sync/timing.h"
#include "tests/support/fake_service/fake_community.h"

namespace tavro::sync::test {

// Waits for a condition another thread brings about; fails the test after
// ten seconds instead of hanging.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Pseudo-random bytes, so no two test files share content by accident.
inline std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Has `fake` list one online server (id 1) with `mods` and serve them: what
// the benchmark's driver, run as a child process, syncs.
inline void serve_one_server(tavro::test::FakeCommunity& fake, const std::vector<tavro::test::ServedMod>& mods,
                             std::string community) {
  service::ServersResp servers{std::move(community), {}, {}, {}, {}};
  service::Server server;
  server.id = 1;
  server.host = "127.0.0.1";
  server.state = "online";
  for (const tavro::test::ServedMod& mod : mods) {
    fake.add_mod(mod);
    server.mods.push_back(service::ServerMod{mod.id, mod.name, mod.folder, 0, true, std::nullopt, mod.version});
  }
  servers.servers.push_back(server);
  fake.set_body("/servers", *json::to_compact(servers));
}

// Advances a test clock a tick at a time until `pred` holds; for threads
// that act on the time (the sync's control loop) at their own pace.
template <class Pred>
bool pump(std::atomic<std::int64_t>& clock_ms, Pred pred) {
  return eventually([&] {
    if (pred()) return true;
    clock_ms += 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  });
}

// Runs `body` on a thread of its own. The destructor ends it whatever a
// failed assertion left undone: it calls `stop` (cancel, release the fake's
// held replies) and moves the test clock, if any, along until the body has
// returned, so the sync's control loop can act on the stop.
class Background {
 public:
  Background(std::function<void()> body, std::function<void()> stop, std::atomic<std::int64_t>* clock_ms = nullptr)
      : stop_(std::move(stop)), clock_ms_(clock_ms), thread_([this, body = std::move(body)] {
          body();
          ended_ = true;
        }) {}
  ~Background() {
    if (!ended_) stop_();
    while (!ended_) step();
    thread_.join();
  }
  // Waits for the body to return, moving the clock along; false after ten
  // seconds.
  bool finish() {
    return eventually([&] {
      step();
      return ended_.load();
    });
  }
  // Waits for the body to return with the clock held still, for a test
  // whose outcome depends on how many control windows pass; false after
  // ten seconds.
  bool finish_with_the_clock_held() {
    return eventually([&] { return ended_.load(); });
  }

 private:
  void step() {
    if (clock_ms_) *clock_ms_ += 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::function<void()> stop_;
  std::atomic<std::int64_t>* clock_ms_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

struct ServiceFixture {
  tavro::test::FakeCommunity fake;
  std::string token = fake.add_token();
  // A client of this fixture's own, so no kept-alive connection outlives
  // the fake.
  std::shared_ptr<service::HttpClient> http = *service::HttpClient::create();
  service::ApiClient api = service::new_api_client(fake.base_url(), http, token);
  std::unique_ptr<ModService> service = service_mods(api);
  tavro::test::TempDir dir;

  // Waits of the download's retries and the pause checks, recorded instead
  // of slept (a short real sleep keeps polling loops from spinning).
  std::mutex waits_lock;
  std::vector<milliseconds> waits;
  SyncTiming timing = [this] {
    SyncTiming t;
    t.sleep = [this](milliseconds d) {
      {
        std::lock_guard g(waits_lock);
        waits.push_back(d);
      }
      std::this_thread::sleep_for(milliseconds(1));
    };
    return t;
  }();

  std::vector<milliseconds> recorded_waits() {
    std::lock_guard g(waits_lock);
    return waits;
  }
  // The Range header of every request for the route, in order ("" for none).
  std::vector<std::string> ranges(const std::string& route) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests(route)) out.push_back(r.header("Range"));
    return out;
  }
};

}  // namespace tavro::sync::test

#include "launcher/core/test_state.h"

namespace tavro::sync::test {

// A real application state signed in to the fake community: the server list
// is the one the test sets, everything else comes from the fake.
struct AppFixture : ServiceFixture {
  core::test::TestState t;
  service::ServersResp servers;
  std::vector<fs::path> workshop;  // Steam's workshop folders

  explicit AppFixture(core::Settings s = {}) {
    s.base_url = fake.base_url();
    t.tokens->tokens[fake.base_url()] = token;
    core::AppDeps deps = t.deps();
    deps.http_client = [this] { return Result<std::shared_ptr<service::HttpClient>>(http); };
    deps.get_servers = [this](const service::ApiClient&) { return Result<service::ServersResp>(servers); };
    deps.steam_workshop_dirs = [this] { return workshop; };
    t.state = std::make_shared<core::AppState>(t.app, t.dir / "config" / "settings.json",
                                               core::LoadedSettings{std::move(s), false}, nullptr, deps);
  }
  // Builds the state again, with the same settings and changed services.
  void change_deps(const std::function<void(core::AppDeps&)>& change) {
    core::AppDeps deps = t.state->deps();
    change(deps);
    t.state = std::make_shared<core::AppState>(t.app, t.dir / "config" / "settings.json",
                                               core::LoadedSettings{t.state->current_settings(), false}, nullptr,
                                               deps);
  }
  service::Server& add_server(std::int64_t id, std::vector<service::ServerMod> mods = {}) {
    service::Server s;
    s.id = id;
    s.mods = std::move(mods);
    servers.servers.push_back(std::move(s));
    return servers.servers.back();
  }
  service::ServerMod serve(std::int64_t id, const std::string& folder, std::map<std::string, std::string> files,
                           const std::string& version = "1") {
    fake.add_mod(tavro::test::ServedMod{id, "Mod " + folder, folder, version, std::move(files)});
    return service::ServerMod{id, "Mod " + folder, folder, 0, true, std::nullopt, version};
  }
  std::size_t event_count() {
    std::lock_guard g(t.app->lock);
    return t.app->events.size();
  }
  std::vector<std::string> event_names() {
    std::lock_guard g(t.app->lock);
    std::vector<std::string> out;
    for (const auto& [name, _] : t.app->events) out.push_back(name);
    return out;
  }
};

}  // namespace tavro::sync::test
