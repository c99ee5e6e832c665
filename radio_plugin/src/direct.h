// Direct mode: when no launcher has spoken to the plugin for 10 seconds and
// the player has signed in from the plugin's menu, the plugin asks the
// service every 2 seconds whether the player is in game and which radio
// calls it wants, keeps the player's voice while that is so, cuts and
// uploads the wanted calls and reports its state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "radio_plugin/clip/records.h"
#include "radio_plugin/src/capture.h"
#include "radio_plugin/src/service.h"

namespace tavro::radio {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A stop request that a waiting thread sees at once.
class StopFlag {
 public:
  void raise();
  bool raised() const { return raised_.load(); }
  // Waits up to `d`, less when raised; whether it is raised.
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::atomic<bool> raised_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

// The values a report is compared by (besides the time).
struct ReportValues {
  std::optional<std::string> error;
  std::optional<std::string> refused;
  std::uint64_t sent = 0;
  bool signed_in = false;
  bool launcher_active = false;
  bool verified = false;
  bool in_game = false;
  bool armed = false;
  std::optional<bool> enabled;
  std::optional<bool> consent;
  bool operator==(const ReportValues&) const = default;
};

// Direct mode's state, shared by the worker, the sign-in and the menu
// actions. Every field is read and written under `lock`; the worker holds
// it for a whole pass, network requests included.
struct DirectState {
  DirectState(std::string server, std::shared_ptr<ServiceTransport> transport,
              std::shared_ptr<CaptureControl> capture, SteadyClock steady_now);

  std::mutex lock;

  const std::string server;  // the service address; base of every request
  std::optional<std::string> token;
  std::optional<std::string> error;    // the current or last pass's failure
  std::optional<std::string> refused;  // the last clip the service turned away
  std::uint64_t sent = 0;              // clips taken since start or the last sign-out
  bool signed_in = false;
  bool launcher_active = false;
  bool verified = false;
  bool in_game = false;
  bool armed = false;  // direct mode armed the capture and has not disarmed it
  std::optional<bool> enabled;  // none: unknown
  std::optional<bool> consent;
  ReportSchedule<ReportValues> reports;
  HandledCalls handled;

  const std::shared_ptr<ServiceTransport> transport;
  const std::shared_ptr<CaptureControl> capture;
  const SteadyClock steady_now;

  ReportValues report_values() const;
};

// Sends a request for the state's player: the state's server +
// "/api/launcher/v1" + `path`, with the state's token when it holds one. A
// transport failure f reads "couldn't reach Ostrel's server: f"; any reply
// is returned as it is.
Result<TransportReply> service_request(DirectState& s, std::string_view method, std::string_view path,
                                       std::string body, std::optional<std::string> content_type,
                                       std::chrono::seconds timeout);

// One pass at the wall-clock time `now_ms`, with the state's lock held.
// False only when the service refused the token (401 or 403 to the radio
// status request); the caller then forgets the stored token.
bool direct_cycle(DirectState& s, std::uint64_t now_ms, bool launcher_active);

// The sign-out, with the state's lock held: POST "/logout" when a token is
// held (its outcome ignored), the capture disarmed when direct mode armed
// it, and the state reset to signed out.
void send_logout(DirectState& s);

// The worker thread's body: a pass at once, then one 2 seconds after the
// previous one ended, until `stop` is raised; then disarms what it armed.
struct DirectWorkerDeps {
  std::function<std::uint64_t()> now_ms;
  std::function<bool()> launcher_recently_active;
  // Waits between passes (2 s, less when stopped).
  std::function<void(StopFlag&)> pause;
};
void run_direct_worker(StopFlag& stop, DirectState& state, const DirectWorkerDeps& deps, TokenStore& tokens);

// The status window's text for the state (lock held).
std::string status_text(const DirectState& s);

}  // namespace tavro::radio
