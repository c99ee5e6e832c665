#pragma once

#include "launcher/teamspeak/relay_status.h"

namespace tavro::core {
class AppState;
}

namespace tavro::teamspeak {

// The relay's last published state, with the radio notice as the settings
// say now.
RadioTranscriptsStatus radio_transcripts_snapshot(core::AppState& state);

}  // namespace tavro::teamspeak
