/*
 * Makes the four HTTP requests behind radio transcripts and turns each reply into a result for the
 * relay or the consent command. Every request goes out through send_to_tavro, which words a
 * missing reply. The callers then pick out the statuses that mean something special to them before
 * handing the reply to check_response. Nothing is kept between calls.
 */
#include "launcher/teamspeak/radio_requests.h"

#include "launcher/service/rest.h"

namespace tavro::teamspeak {

using namespace std::chrono_literals;
using service::Endpoint;
using service::endpoint;
using service::OpenReply;

namespace {

// Sends; a request that gets no reply fails with "couldn't reach Tavro".
Result<OpenReply> send_to_tavro(const service::ApiClient& api, Endpoint e) {
  // An HTTP error status still counts as a reply here and passes through, so callers can tell a
  // 404 or 409 from an unreachable service.
  auto reply = service::send_raw(api, std::move(e));
  // A request cut short by a sign-out, or that never left for want of a
  // descriptor, is no failure of the community's.
  if (!reply && !reply.error().is(Marker::cancelled) && !service::is_out_of_files(reply.error()))
    return Error("couldn't reach Tavro", reply.error());
  return reply;
}

}  // namespace

Result<std::optional<radio::Status>> get_radio_status(const service::ApiClient& api) {
  TAVRO_TRY(OpenReply reply,
            send_to_tavro(api, endpoint("GET", std::string(radio::kStatusPath), 10s, service::kRecordReply)));
  // Tested before check_response so that a 404 comes back as a success holding no status, which
  // the relay doesn't show as an error.
  if (reply.status() == 404) return std::optional<radio::Status>();
  TAVRO_TRY(OpenReply ok, service::check_response(std::move(reply), "radio transcripts"));
  auto body = service::read_body(ok);
  // A body that went over the size limit keeps its own error; other read failures are reported as
  // decoding errors.
  if (!body) return ok.over_limit() ? std::move(body).error() : service::decoding_error(body.error());
  auto status = radio::read_status(*body);
  if (!status) return service::decoding_error(status.error());
  return std::optional<radio::Status>(std::move(*status));
}

radio::ClipOutcome upload_radio_clip(const service::ApiClient& api, std::int64_t started_ms, std::string wav) {
  using K = radio::ClipOutcome::Kind;
  Endpoint e = endpoint("POST", radio::clip_path(started_ms), 30s, service::kRecordReply);
  e.body = std::move(wav);
  e.content_type = std::string(radio::kClipContentType);
  auto reply = send_to_tavro(api, std::move(e));
  if (!reply) return {K::failed, reply.error().to_string()};
  int status = reply->status();
  if (status >= 200 && status <= 299) return {K::sent, {}};
  // The body only supplies the wording: if it can't be read, the call is still refused, with a
  // text built from the status and an empty body.
  if (radio::is_refusal_status(status)) {
    auto body = reply->read_all();
    return {K::refused, radio::refusal_text(status, body ? *body : std::string())};
  }
  // Neither 2xx nor a refusal, so the outcome is failed whatever check_response says; it is called
  // for its error text, which stays empty if it accepts the reply.
  auto checked = service::check_response(std::move(*reply), "a radio call");
  return {K::failed, checked ? std::string() : checked.error().to_string()};
}

tavro::Status post_radio_report(const service::ApiClient& api, const RelayStatus& status) {
  radio::RadioReport report;
  report.armed = status.armed;
  report.available = status.available;
  report.error = status.error;
  report.notice_seen = status.notice_seen;
  report.os = std::string(kReportOs);
  report.plugin_connected = status.plugin_connected;
  report.sent = status.sent;
  Endpoint e = endpoint("POST", std::string(radio::kReportPath), 10s, service::kRecordReply);
  e.body = radio::report_json(report);
  e.content_type = "application/json";
  TAVRO_TRY(OpenReply reply, send_to_tavro(api, std::move(e)));
  // Success here lets the relay mark the report as delivered.
  if (reply.status() == 404 || reply.status() == 405) return {};
  TAVRO_TRY(OpenReply ok, service::check_response(std::move(reply), "the radio report"));
  return {};
}

tavro::Status put_radio_consent(const service::ApiClient& api, bool enabled) {
  Endpoint e = endpoint("PUT", "/radio/consent", 15s, service::kRecordReply);
  e.body = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  e.content_type = "application/json";
  TAVRO_TRY(OpenReply reply, send_to_tavro(api, std::move(e)));
  // Caught ahead of check_response so that the player sees the detail from the service's own
  // reply.
  if (reply.status() == 409)
    return Error("couldn't save your radio transcripts setting: " + service::error_message_from_body(std::move(reply)));
  TAVRO_TRY(OpenReply ok, service::check_response(std::move(reply), "your radio transcripts setting", "saving"));
  return {};
}

}  // namespace tavro::teamspeak
