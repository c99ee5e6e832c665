/*
 * Builds the radio transcripts status for the launcher's page and carries out the player's consent
 * choice. The relay's published status is combined with the current settings, written as JSON and
 * emitted as one event.
 */
#include "launcher/teamspeak/radio_transcripts.h"

#include "launcher/core/app_state.h"
#include "launcher/teamspeak/radio_requests.h"

namespace tavro::teamspeak {

// The relay's copy of notice_seen dates from its last pass, so the settings' value replaces it.
RadioTranscriptsStatus radio_transcripts_snapshot(core::AppState& state) {
  RadioTranscriptsStatus status = state.radio_status();
  status.notice_seen = state.current_settings().radio_notice_seen;
  return status;
}

std::string serialize_radio_transcripts_status(const RadioTranscriptsStatus& status) {
  // Texts from the system that are not UTF-8 go out mended.
  return json::write_value(status).dump(-1, ' ', false, json::Out::error_handler_t::replace);
}

void emit_radio_transcripts(core::AppHandle& app, const RadioTranscriptsStatus& status) {
  app.emit("radio-transcripts", serialize_radio_transcripts_status(status));
}

core::UiResult<RadioTranscriptsStatus> set_radio_transcripts(core::AppState& state, bool enabled) {
  TAVRO_TRY(service::ApiClient api, core::signed_in_api(state));
  // Goes first: if the service doesn't take the choice, neither the settings nor the shown status
  // change.
  if (auto stored = put_radio_consent(api, enabled); !stored) return core::service_failure(state, std::move(stored).error());
  if (auto saved = state.change_settings([](core::Settings& s) { s.radio_notice_seen = true; }); !saved)
    return core::ui_error(std::move(saved).error());
  state.change_radio_status([&](RelayStatus& r) {
    r.consent = enabled;
    // Turning consent on leaves armed alone, since only a relay pass can arm the plugin.
    if (!enabled) r.armed = false;
  });
  RadioTranscriptsStatus status = radio_transcripts_snapshot(state);
  emit_radio_transcripts(state.app(), status);
  return status;
}

}  // namespace tavro::teamspeak
