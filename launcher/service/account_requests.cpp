/*
 * Turns each account or TeamSpeak-linking operation into one HTTP exchange. A function builds an
 * Endpoint from method, path, a time and a reply limit, attaches a JSON body where there is one,
 * and sends it through the caller's ApiClient; no state is kept between calls. Plain reads go
 * through fetch_record, while requests that need only a verdict use the two send_checked helpers.
 * The rest hold the open reply themselves, because some statuses must be sorted out before
 * check_response consumes it.
 */
#include "launcher/service/account_requests.h"

namespace tavro::service {

using namespace std::chrono_literals;

namespace {

// Sends and checks the status; the body of a success is not read.
Status send_checked(const ApiClient& api, Endpoint e, std::string_view label) {
  TAVRO_TRY(OpenReply reply, send(api, std::move(e)));
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), label));
  return {};
}

// As send_checked, but a request without reply fails with the client's
// error alone.
Status send_checked_raw(const ApiClient& api, Endpoint e, std::string_view label) {
  TAVRO_TRY(OpenReply reply, send_raw(api, std::move(e)));
  // Only the case without a reply differs from send_checked: once a reply is here, its status goes
  // through the same check, under the caller's label.
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), label));
  return {};
}

constexpr std::string_view kTsLinking = "TeamSpeak linking";

}  // namespace

Result<Player> get_me(const ApiClient& api) {
  return fetch_record<Player>(api, endpoint("GET", "/me", 20s, kRecordReply), "your profile");
}

Status put_steam(const ApiClient& api, const std::string& steam_id) {
  json::Out body = json::Out::object();
  body["steam_id"] = steam_id;
  TAVRO_TRY(OpenReply reply, send(api, with_json(endpoint("PUT", "/me/steam", 15s, kRecordReply), body)));
  // Has to come before the check below, which takes the reply over.
  if (reply.status() == 404) return {};
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), "your Steam account"));
  return {};
}

Status post_logout(const ApiClient& api) {
  return send_checked_raw(api, endpoint("POST", "/logout", 15s, kRecordReply), "sign-out");
}

Result<TokenResp> exchange_token(const ApiClient& api, const std::string& code, const std::string& code_verifier) {
  json::Out body = json::Out::object();
  body["code"] = code;
  body["code_verifier"] = code_verifier;
  TAVRO_TRY(OpenReply reply, send(api, with_json(endpoint("POST", "/auth/token", 30s, kRecordReply), body)));
  // The service judges the code, not a sign-in: no status here is a refused token.
  if (reply.status() < 200 || reply.status() > 299)
    return Error("sign-in was rejected: " + error_message_from_body(std::move(reply)));
  // Any 2xx gets here, so check_response isn't needed; a 302 or a 401 has already returned above.
  return decode_body<TokenResp>(std::move(reply));
}

Result<GettingStarted> getting_started_checklist(const ApiClient& api, const std::optional<LocalChecks>& report) {
  Endpoint e = endpoint("GET", "/me/getting-started", 45s, kRecordReply);
  // What counts is whether a report was given, not its answers: four false values still make a
  // POST, and only nullopt leaves the GET.
  if (report) {
    // Keys in ascending order, as the service's report format has them.
    json::Out checks = json::Out::object();
    // LocalChecks declares teamspeak before radio_plugin, so following the struct's order here
    // would break this one.
    checks["arma"] = report->arma;
    checks["mods"] = report->mods;
    checks["radio_plugin"] = report->radio_plugin;
    checks["teamspeak"] = report->teamspeak;
    json::Out body = json::Out::object();
    body["checks"] = std::move(checks);
    // Path, time and reply limit stay those of the GET.
    e.method = "POST";
    e = with_json(std::move(e), body);
  }
  TAVRO_TRY(OpenReply reply, send(api, std::move(e)));
  if (reply.status() == 404) return GettingStarted{};
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), "your Getting started checklist"));
  return decode_body<GettingStarted>(std::move(ok));
}

Result<LogsAnswer> post_logs(const ApiClient& api, const LogReport& report) {
  TAVRO_TRY(OpenReply reply,
            send(api, with_json(endpoint("POST", "/logs", 120s, kRecordReply), json::write_value(report))));
  // Copied now because the reply is moved from below, while the answer still needs its status.
  const int status = reply.status();
  if (status == 404) return LogsAnswer{status, {}};
  // These come back as successful Results: a 429 gives {429, error text}, so a caller must look at
  // `status`, not just at whether the Result is ok.
  if (status == 413 || status == 429) return LogsAnswer{status, error_message_from_body(std::move(reply))};
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), "the log upload"));
  return LogsAnswer{status, {}};
}

Result<TsLinkStatus> read_ts_link_status(const ApiClient& api, Endpoint request) {
  return fetch_record<TsLinkStatus>(api, std::move(request), kTsLinking);
}

Result<TsLinkStatus> get_ts_link(const ApiClient& api) {
  return read_ts_link_status(api, endpoint("GET", "/teamspeak", 20s, kRecordReply));
}

Result<std::vector<TsOnlineClient>> get_ts_online(const ApiClient& api) {
  return fetch_record<std::vector<TsOnlineClient>>(api,
                                                   endpoint("GET", "/teamspeak/online", 20s, kRecordReply),
                                                   "the TeamSpeak client list");
}

Status post_ts_link(const ApiClient& api, std::int64_t clid) {
  json::Out body = json::Out::object();
  body["clid"] = clid;
  return send_checked(api, with_json(endpoint("POST", "/teamspeak/link", 20s, kRecordReply), body), kTsLinking);
}

// The reply is decoded as a TsLinkStatus, like that of get_ts_link, so the caller learns the
// link's state without a second request.
Result<TsLinkStatus> confirm_ts_link(const ApiClient& api, const std::string& code) {
  json::Out body = json::Out::object();
  body["code"] = code;
  return read_ts_link_status(api, with_json(endpoint("POST", "/teamspeak/link/confirm", 30s, kRecordReply), body));
}

Status delete_ts_link(const ApiClient& api) {
  return send_checked_raw(api, endpoint("DELETE", "/teamspeak/link", 30s, kRecordReply), kTsLinking);
}

}  // namespace tavro::service
