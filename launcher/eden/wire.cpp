/*
 * Fills two start-up hooks: one opens the bridge, the other makes an Eden host from the app state
 * and starts the workers with both.
 */
#include "launcher/eden/wire.h"

#include "launcher/eden/bridge.h"
#include "launcher/eden/host.h"
#include "launcher/eden/review_relay.h"

namespace tavro::eden {

void wire_eden(core::StartupHooks& hooks, core::CommandTable&) {
  hooks.open_eden_bridge = open_eden_bridge;
  hooks.start_eden_workers = [](const std::shared_ptr<core::AppState>& state,
                                const std::shared_ptr<EdenBridge>& bridge) {
    start_eden_workers(app_eden_host(state), bridge);
  };
}

}  // namespace tavro::eden
