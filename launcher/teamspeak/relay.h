// The radio relay: the launcher's half of radio transcripts. On a thread of
// its own it asks the service whether the player is in game and which radio
// calls it wants, arms Tavro's radio plugin for six seconds at a time, cuts
// the wanted calls out of the plugin's voice buffer, uploads them as
// loudness-normalised WAV clips and reports its state. Its visible state is
// published in the AppState after every pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "launcher/core/app_state.h"
#include "launcher/service/api_client.h"
#include "launcher/teamspeak/plugin_link.h"
#include "launcher/teamspeak/relay_status.h"
#include "radio_plugin/clip/records.h"

namespace tavro::teamspeak {

// Most samples one cut may bring (16 s of audio).
inline constexpr std::uint64_t kMaxCutSamples = 256000;

// What a pass reaches outside itself; tests give their own clocks and port.
struct RelayIo {
  PluginLinkOptions link;
  // The wall clock, milliseconds since 1970-01-01 UTC.
  std::function<std::uint64_t()> now_ms = system_now_ms;
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };

  static std::uint64_t system_now_ms();
};

// The relay's own state, seen by nothing else.
struct RelayState {
  RelayStatus status;
  std::unique_ptr<PluginLink> connection;
  radio::HandledCalls handled;
  radio::ReportSchedule<RelayStatus> reports;
  // The last attempt found the plugin's port held by another account's
  // program, and said so in the log.
  bool port_held_logged = false;
};

// One pass: the service's status, arming or disarming the plugin (through
// its keyed port, with `key`), the calls while armed, the report. `api` is
// none while no player is signed in.
void radio_relay_pass(RelayState& relay, const std::optional<service::ApiClient>& api, bool notice_seen,
                      const std::string& key, const RelayIo& io);

// 32 lowercase hex digits from the system's random source.
std::string random_hex();

// A fresh radio_plugin_key for this run of the launcher, put into the
// settings as they are loaded, before any command or thread sees them: the
// key the plugin's port asks for is good only while this launcher runs.
void renew_radio_plugin_key(core::Settings& settings);

// At the relay's start, before its first pass: saves the settings with this
// run's key (making one if they hold none) and writes it into the key file
// beside Tavro's plugin. A failed save is logged and the key stays in
// memory; a key file that can't be written is logged.
void publish_radio_plugin_key(core::AppState& state);

// The pause after a pass: 2 s while the player is in game, else 15 s.
std::chrono::seconds relay_pause(const RelayStatus& status);

// One cycle of the relay thread: a pass with the current settings and
// sign-in, then the status published (and "radio-transcripts" emitted when
// it changed). Gives the pause before the next cycle.
std::chrono::seconds relay_cycle(core::AppState& state, RelayState& relay, const RelayIo& io = {});

// The thread body: this run's key published, then cycles for as long as
// the process runs.
void radio_status_watcher(const std::shared_ptr<core::AppState>& state);

}  // namespace tavro::teamspeak
