#include "launcher/teamspeak/radio_transcripts.h"

#include "launcher/core/app_state.h"

namespace tavro::teamspeak {

RadioTranscriptsStatus radio_transcripts_snapshot(core::AppState& state) {
  RadioTranscriptsStatus status = state.radio_status();
  status.notice_seen = state.current_settings().radio_notice_seen;
  return status;
}

}  // namespace tavro::teamspeak
