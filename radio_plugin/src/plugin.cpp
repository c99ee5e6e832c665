#include "radio_plugin/src/plugin.h"

#include <cstring>
#include <new>
#include <utility>

#include "radio_plugin/src/platform.h"
#include "radio_plugin/src/signin.h"

namespace tavro::radio {

namespace ts3 {

void* allocate_block(std::size_t payload) {
  const std::size_t total = kBlockHeader + payload;
  void* block = ::operator new(total, std::align_val_t{16});
  std::memset(block, 0, total);
  const std::uint64_t size = total;
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kBlockHeader;
}

void free_block(void* handed_out) {
  if (!handed_out) return;
  char* block = static_cast<char*>(handed_out) - kBlockHeader;
  std::uint64_t size = 0;
  std::memcpy(&size, block, sizeof size);
  ::operator delete(block, static_cast<std::size_t>(size), std::align_val_t{16});
}

}  // namespace ts3

std::filesystem::path server_file(const std::filesystem::path& plugin_folder) {
  return plugin_folder / "tavro_radio" / "server";
}

PluginDeps platform_deps() {
  PluginDeps d;
  d.now_ms = &now_ms;
  d.steady_now = [] { return std::chrono::steady_clock::now(); };
  d.plugin_dir = &plugin_dir;
  d.pin_module = &pin_module;
  d.open_session = &open_http_session;
  d.token_store = &credential_store;
  d.open_in_browser = &open_in_browser;
  d.show_notice = &show_notice;
  d.run_detached = [](std::function<void()> action) { std::thread(std::move(action)).detach(); };
  d.direct_pause = [](StopFlag& stop) { stop.wait_for(std::chrono::seconds(2)); };
  return d;
}

// What a menu action needs of direct mode; copied out of the worker record
// under the slot lock, so the action never waits on the slot for long.
struct Plugin::ActionContext {
  std::string server;
  std::shared_ptr<DirectState> state;
  std::shared_ptr<ServiceTransport> transport;
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<StopFlag> stop;  // the worker's own
};

struct Plugin::Worker {
  std::thread thread;
  ActionContext context;
};

// Everything detached action threads may still hold after the Plugin goes.
struct Plugin::Shared {
  explicit Shared(PluginDeps d) : deps(std::move(d)) {}
  const PluginDeps deps;
  const std::shared_ptr<CaptureRing> capture = std::make_shared<CaptureRing>();
  std::atomic<bool> closing{false};
  std::atomic<bool> sign_in_pending{false};
  std::mutex worker_slot;  // guards `worker` only
  std::unique_ptr<Worker> worker;
};

Plugin::Plugin(PluginDeps deps)
    : shared_(std::make_shared<Shared>(std::move(deps))),
      servers_(*shared_->capture, shared_->deps.now_ms, shared_->deps.control) {}

Plugin::~Plugin() { shutdown(); }

int Plugin::init() {
  shared_->capture->disarm();  // nothing is kept until a client arms the capture
  servers_.start_local();
  const auto folder = shared_->deps.plugin_dir();
  servers_.start_tcp(folder, shared_->deps.tcp_port);
  shared_->closing.store(false);
  start_direct_mode(folder);
  return 0;
}

void Plugin::start_direct_mode(const std::optional<std::filesystem::path>& folder) {
  stop_direct_worker();  // an earlier init without shutdown
  if (!folder) return;
  auto text = read_utf8_file(server_file(*folder));
  if (!text) return;
  auto server = parse_server_file(*text);
  if (!server) return;
  auto session = shared_->deps.open_session();
  if (!session) return;
  // The worker and the menu's threads run code of this library: it stays
  // mapped even if TeamSpeak unloads the plugin while they run.
  shared_->deps.pin_module();

  auto worker = std::make_unique<Worker>();
  ActionContext& c = worker->context;
  c.server = *server;
  c.transport = std::shared_ptr<ServiceTransport>(std::move(*session));
  c.tokens = std::shared_ptr<TokenStore>(shared_->deps.token_store(*server));
  c.state = std::make_shared<DirectState>(*server, c.transport, shared_->capture, shared_->deps.steady_now);
  c.state->token = c.tokens->load();
  c.stop = std::make_shared<StopFlag>();

  DirectWorkerDeps deps;
  deps.now_ms = shared_->deps.now_ms;
  deps.launcher_recently_active = [capture = shared_->capture, clock = shared_->deps.now_ms] {
    return capture->launcher_recently_active(clock());
  };
  deps.pause = shared_->deps.direct_pause;
  worker->thread = std::thread([c, deps = std::move(deps)] { run_direct_worker(*c.stop, *c.state, deps, *c.tokens); });

  std::lock_guard slot(shared_->worker_slot);
  shared_->worker = std::move(worker);
}

void Plugin::stop_direct_worker() {
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard slot(shared_->worker_slot);
    worker = std::move(shared_->worker);
  }
  if (!worker) return;
  worker->context.stop->raise();
  worker->context.transport->cancel();  // a pass waiting on the network ends now
  if (worker->thread.joinable()) worker->thread.join();
}

void Plugin::shutdown() {
  shared_->closing.store(true);
  stop_direct_worker();
  servers_.stop_local();
  servers_.stop_tcp();
  shared_->capture->disarm();
}

CaptureRing& Plugin::capture() { return *shared_->capture; }

std::shared_ptr<DirectState> Plugin::direct_state() {
  std::lock_guard slot(shared_->worker_slot);
  return shared_->worker ? shared_->worker->context.state : nullptr;
}

void Plugin::init_menus(ts3::PluginMenuItem*** menu_items, char** menu_icon) {
  if (!menu_items) return;
  auto** items = static_cast<ts3::PluginMenuItem**>(ts3::allocate_block(4 * sizeof(void*)));
  const char* texts[3] = {"Sign in to send my radio calls", "Radio transcripts status", "Sign out"};
  for (int i = 0; i < 3; ++i) {
    auto* item = static_cast<ts3::PluginMenuItem*>(ts3::allocate_block(sizeof(ts3::PluginMenuItem)));
    item->type = ts3::kGlobalMenu;
    item->id = i + 1;
    std::strncpy(item->text, texts[i], sizeof item->text - 1);
    items[i] = item;  // the icon stays the empty string
  }
  items[3] = nullptr;
  *menu_items = items;
  if (menu_icon) *menu_icon = static_cast<char*>(ts3::allocate_block(128));
}

void Plugin::start_detached(const std::shared_ptr<Shared>& shared, std::function<void()> action) {
  shared->deps.pin_module();  // the thread may outlive an unload of the plugin
  shared->deps.run_detached(std::move(action));
}

void Plugin::on_menu_item(int menu_item_id) {
  if (shared_->closing.load()) return;
  std::optional<ActionContext> context;
  {
    std::lock_guard slot(shared_->worker_slot);
    if (shared_->worker) context = shared_->worker->context;
  }
  const std::shared_ptr<Shared> shared = shared_;
  if (!context) {
    start_detached(shared, [shared] { shared->deps.show_notice(std::string(kNoServerNotice)); });
    return;
  }
  switch (menu_item_id) {
    case 1:
      if (shared->sign_in_pending.exchange(true)) {
        start_detached(shared, [shared] { shared->deps.show_notice(std::string(kSignInOpenNotice)); });
        return;
      }
      try {
        start_detached(shared, [shared, c = *context] { sign_in_action(shared, c); });
      } catch (...) {
        shared->sign_in_pending.store(false);
        throw;
      }
      return;
    case 2:
      start_detached(shared, [shared, c = *context] { status_action(shared, c); });
      return;
    case 3:
      // The stored sign-in goes now, before anything that may wait on the
      // state's lock or the network: TeamSpeak may end its process as soon as
      // the plugin has shut down, and the action's thread with it.
      context->tokens->remove();
      start_detached(shared, [shared, c = *context] { sign_out_action(shared, c); });
      return;
    default:
      return;
  }
}

void Plugin::sign_in_action(const std::shared_ptr<Shared>& shared, const ActionContext& c) {
  SignInDeps deps{*c.transport, c.server, shared->deps.open_in_browser, *c.stop, shared->deps.steady_now};
  auto token = run_sign_in(deps);
  shared->sign_in_pending.store(false);
  tavro::Status saved;
  if (!token) {
    saved = token.error();
  } else {
    // The slot lock is only held to look: TeamSpeak's thread takes it on
    // every click and at shutdown, and the state's lock below may wait for
    // a whole pass on the network.
    std::optional<ActionContext> worker;
    {
      std::lock_guard slot(shared->worker_slot);
      if (shared->worker) worker = shared->worker->context;
    }
    if (!worker) {
      saved = Error("TeamSpeak is closing");
    } else {
      // Saved under the state's lock: a pass that is being refused its old
      // sign-in forgets it from the store under the same lock, so it can
      // never take this new one with it.
      DirectState& state = *worker->state;
      std::lock_guard lk(state.lock);
      if (worker->stop->raised()) {
        saved = Error("TeamSpeak is closing");  // direct mode stopped while this waited: the token is dropped
      } else if (auto st = worker->tokens->save(*token); !st) {
        saved = st;  // the state keeps its old token
      } else {
        state.token = std::move(*token);
        state.signed_in = true;
      }
    }
  }
  if (saved) {
    shared->deps.show_notice(std::string(kSignedInNotice));
  } else if (!c.stop->raised()) {
    shared->deps.show_notice("Sign-in didn't work: " + saved.error().to_string());
  }
}

// The status and the sign-out work on the direct mode of the click, which
// shutdown may have stopped by the time they run: the sign-out still forgets
// the stored sign-in, and the status has nothing to report.
void Plugin::status_action(const std::shared_ptr<Shared>& shared, const ActionContext& c) {
  std::string text;
  {
    std::lock_guard lk(c.state->lock);
    text = c.stop->raised() ? std::string(kNothingToReportNotice) : status_text(*c.state);
  }
  shared->deps.show_notice(text);
}

// The stored sign-in is gone already (at the click); this tells the service
// and forgets the sign-in in memory. A sign-in that finished while this waited
// for the state's lock saved its token under it: that one is logged out here,
// and goes from the store again.
void Plugin::sign_out_action(const std::shared_ptr<Shared>& shared, const ActionContext& c) {
  {
    std::lock_guard lk(c.state->lock);
    send_logout(*c.state);
    c.tokens->remove();
  }
  shared->deps.show_notice(std::string(kSignedOutNotice));
}

void Plugin::on_captured_voice(const std::int16_t* samples, int sample_count, int channels, const int* edited) {
  if (channels <= 0 || sample_count <= 0 || !samples || !edited) return;
  const std::uint64_t total = static_cast<std::uint64_t>(sample_count) * static_cast<std::uint64_t>(channels);
  shared_->capture->on_captured_voice(shared_->deps.now_ms(), samples, total, channels,
                                      static_cast<std::uint32_t>(*edited));
}

}  // namespace tavro::radio
