// The service requests of radio transcripts, made as the signed-in player:
// the radio status with the calls the service wants, one clip upload, the
// relay's report, and the player's consent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "launcher/service/api_client.h"
#include "launcher/teamspeak/relay_status.h"
#include "radio_plugin/clip/records.h"

namespace tavro::teamspeak {

// The platform the relay's report names.
inline constexpr std::string_view kReportOs = "linux";

// GET /radio (10 s): the status, or none when the service answers 404.
// No reply: "couldn't reach Tavro" with the transport's error.
Result<std::optional<radio::Status>> get_radio_status(const service::ApiClient& api);

// POST /radio/clips/<started_ms> with the WAV bytes (30 s): sent on 2xx,
// refused on 400, 403, 404 or 413, failed otherwise.
radio::ClipOutcome upload_radio_clip(const service::ApiClient& api, std::int64_t started_ms, std::string wav);

// POST /radio/report (10 s) with the report built from `status`, whose
// `error` is already the report's error text. 404 and 405 count as done.
tavro::Status post_radio_report(const service::ApiClient& api, const RelayStatus& status);

// PUT /radio/consent {"enabled"} (15 s); 409 is "couldn't save your radio
// transcripts setting: <detail>".
tavro::Status put_radio_consent(const service::ApiClient& api, bool enabled);

}  // namespace tavro::teamspeak
