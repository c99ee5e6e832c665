#include "launcher/teamspeak/relay.h"


#include "common/text/encoding.h"
#include "launcher/core/log.h"
#include "launcher/teamspeak/plugin_install.h"
#include "launcher/teamspeak/radio_requests.h"
#include "launcher/teamspeak/radio_transcripts.h"
#include "radio_plugin/clip/protocol.h"

namespace tavro::teamspeak {

namespace proto = radio::protocol;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kArmSeconds = radio::kArmMs / 1000;

// The samples of a cut: 16-bit little-endian.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return out;
}

Result<radio::CallCut> cut(PluginLink& link, const radio::CutWindow& window) {
  TAVRO_TRY(std::string reply, link.exchange(proto::request_line(proto::Cut{window.from_ms, window.to_ms})));
  TAVRO_TRY(proto::PcmHead head, proto::parse_pcm_reply(reply));
  if (head.samples > kMaxCutSamples) return Error("the TeamSpeak plugin sent too much audio");
  TAVRO_TRY(std::string bytes, link.read_exact(static_cast<std::size_t>(head.samples) * 2));
  return radio::CallCut{samples_of(bytes), head.chunks};
}

}  // namespace

std::uint64_t RelayIo::system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

void radio_relay_pass(RelayState& relay, const std::optional<service::ApiClient>& api, bool notice_seen,
                      const std::string& key, const RelayIo& io) {
  RelayStatus& st = relay.status;
  st.available = true;
  st.notice_seen = notice_seen;
  st.error.reset();

  // The service's status.
  std::optional<radio::Status> status;
  if (api) {
    auto got = get_radio_status(*api);
    if (got)
      status = std::move(*got);
    else
      st.error = got.error().to_string();
  }
  st.tavro_enabled = status ? std::optional<bool>(status->enabled) : std::nullopt;
  st.consent = status ? radio::recorded_consent(*status) : std::nullopt;
  st.verified = status && status->verified;
  st.in_game = status && status->in_game;
  const bool arms = status && notice_seen && radio::wants_voice(*status);

  auto report = [&] {
    if (!api || st.tavro_enabled != true || !relay.reports.due(st, io.steady_now())) return;
    RelayStatus sent = st;
    sent.error = radio::report_error(st.error, st.refused);
    if (post_radio_report(*api, sent)) relay.reports.delivered(st, io.steady_now());
  };

  // Reaching the plugin: only to arm it, or to disarm a plugin this relay armed.
  if (!relay.connection) {
    if (!arms && !st.armed) {
      st.plugin_connected = st.armed = false;
      return report();
    }
    auto opened = PluginLink::open(key, io.link);
    if (!opened) {
      // Another account's program on the port is worth a line in the log,
      // once for as long as it stays there; the page gets the plain words.
      const bool held = opened.error().message() == kPortHeldByOther;
      if (held && !relay.port_held_logged) core::log_warn_line(opened.error().to_string());
      relay.port_held_logged = held;
      if (arms) st.error = held ? std::string(kPortHeldByOther) : opened.error().to_string();
      st.plugin_connected = st.armed = false;
      return report();
    }
    relay.port_held_logged = false;
    relay.connection = std::move(*opened);
  }

  // Arming for six seconds, or disarming.
  st.plugin_connected = true;
  auto answer = relay.connection->exchange(arms ? proto::request_line(proto::Arm{kArmSeconds})
                                                : proto::request_line(proto::Disarm{}));
  if (!answer || *answer != "OK") {
    relay.connection.reset();
    st.plugin_connected = st.armed = false;
    st.error = answer ? proto::answered(*answer) : answer.error().to_string();
    return report();
  }
  st.armed = arms;
  if (!arms) {
    relay.connection.reset();  // the pipe is held only while the plugin is armed
    return report();
  }

  // The calls.
  PluginLink& link = *relay.connection;
  radio::CallHandlers handlers;
  handlers.cut = [&](const radio::CutWindow& w) { return cut(link, w); };
  handlers.upload = [&](std::int64_t started_ms, std::string wav) {
    return upload_radio_clip(*api, started_ms, std::move(wav));
  };
  radio::CallsOutcome outcome = radio::handle_calls(status->calls, io.now_ms(), relay.handled, handlers);
  st.sent += outcome.sent;
  if (outcome.refused) st.refused = outcome.refused;
  if (outcome.error) st.error = outcome.error;
  if (outcome.cut_failed) relay.connection.reset();
  report();
}

std::string random_hex() { return text::hex_lower(text::random_bytes(16)); }

void renew_radio_plugin_key(core::Settings& settings) { settings.radio_plugin_key = random_hex(); }

void publish_radio_plugin_key(core::AppState& state) {
  auto saved = state.change_settings([](core::Settings& s) {
    if (s.radio_plugin_key.empty()) s.radio_plugin_key = random_hex();
  });
  if (!saved) (void)core::ui_error(std::move(saved).error());
  if (auto written = write_plugin_key(state.current_settings()); !written)
    core::log_warn_line("couldn't give the radio plugin this run's key: " + written.error().to_string());
}

std::chrono::seconds relay_pause(const RelayStatus& status) { return status.in_game ? 2s : 15s; }

std::chrono::seconds relay_cycle(core::AppState& state, RelayState& relay, const RelayIo& io) {
  core::Settings settings = state.current_settings();
  // The relay asks every few seconds, signed in or not: its client is found
  // without a word in the log.
  radio_relay_pass(relay, core::quiet_signed_in_api(state), settings.radio_notice_seen, settings.radio_plugin_key,
                   io);
  if (state.replace_radio_status(relay.status)) emit_radio_transcripts(state.app(), radio_transcripts_snapshot(state));
  return relay_pause(relay.status);
}

void radio_status_watcher(const std::shared_ptr<core::AppState>& state) {
  publish_radio_plugin_key(*state);
  RelayState relay;
  const RelayIo io;
  for (;;) {
    std::chrono::seconds pause = 15s;
    // A fault in one pass is logged as a crash; the relay goes on.
    core::guard_thread("radio relay", [&] { pause = relay_cycle(*state, relay, io); });
    // A sign-in cuts the pause short, so the new player's answer comes at once.
    state->pause_radio_relay(pause);
  }
}

}  // namespace tavro::teamspeak
