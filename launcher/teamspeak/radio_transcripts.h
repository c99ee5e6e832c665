// What the radio transcripts pane sees of the relay, and the player's
// consent to sending the audio of their own radio calls.
#pragma once

#include <string>

#include "launcher/core/errors.h"
#include "launcher/teamspeak/relay_status.h"

namespace tavro::core {
class AppState;
class AppHandle;
}  // namespace tavro::core

namespace tavro::teamspeak {

// The relay's last published state, with the radio notice as the settings
// say now.
RadioTranscriptsStatus radio_transcripts_snapshot(core::AppState& state);

// The record's JSON: the reply of radio_transcripts and
// set_radio_transcripts, and the payload of "radio-transcripts".
std::string serialize_radio_transcripts_status(const RadioTranscriptsStatus& status);

void emit_radio_transcripts(core::AppHandle& app, const RadioTranscriptsStatus& status);

// The body of set_radio_transcripts: stores the choice with the service,
// marks the radio notice as answered, and shows the choice at once (the
// relay's next pass brings the service's own state).
core::UiResult<RadioTranscriptsStatus> set_radio_transcripts(core::AppState& state, bool enabled);

}  // namespace tavro::teamspeak
