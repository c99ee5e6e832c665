// The requests of the player's account (profile, Steam account, sign-out,
// the token exchange of the browser sign-in, the getting-started checklist,
// the log upload) and of TeamSpeak identity linking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "common/json/value.h"
#include "launcher/core/settings.h"
#include "launcher/service/rest.h"

namespace tavro::service {

using core::Player;

// The reply of the token exchange.
struct TokenResp {
  std::string token;
  std::int64_t expires_at = 0;  // read, never used: a token lasts until the service refuses it
  Player player;
};
constexpr auto json_fields(const TokenResp*) {
  using namespace json;
  return fields(required("token", &TokenResp::token), required("expires_at", &TokenResp::expires_at),
                required("player", &TokenResp::player));
}

// The four answers of the getting-started checks on this machine.
struct LocalChecks {
  bool arma = false;
  bool mods = false;
  bool teamspeak = false;
  bool radio_plugin = false;
  bool operator==(const LocalChecks&) const = default;
};

// The community's getting-started checklist; only the page reads it.
struct GettingStarted {
  std::optional<json::Value> checklist;
  std::optional<std::int64_t> training_server_id;
};
constexpr auto json_fields(const GettingStarted*) {
  using namespace json;
  return fields(defaulted("checklist", &GettingStarted::checklist),
                defaulted("training_server_id", &GettingStarted::training_server_id));
}

struct LogFile {
  std::string name;
  std::string text;
};
constexpr auto json_fields(const LogFile*) {
  using namespace json;
  return fields(required("name", &LogFile::name), required("text", &LogFile::text));
}

// The body of the log upload.
struct LogReport {
  std::string reason;
  std::string summary;
  std::string os;
  std::vector<LogFile> files;
};
constexpr auto json_fields(const LogReport*) {
  using namespace json;
  using R = LogReport;
  return fields(required("reason", &R::reason), required("summary", &R::summary), required("os", &R::os),
                required("files", &R::files));
}

struct TsLink {
  std::string ts_uid;
  std::string nickname;
  std::string linked_at;
};
constexpr auto json_fields(const TsLink*) {
  using namespace json;
  return fields(required("ts_uid", &TsLink::ts_uid), required("nickname", &TsLink::nickname),
                required("linked_at", &TsLink::linked_at));
}

struct TsLinkStatus {
  bool available = false;
  std::optional<TsLink> link;
};
constexpr auto json_fields(const TsLinkStatus*) {
  using namespace json;
  return fields(required("available", &TsLinkStatus::available), defaulted("link", &TsLinkStatus::link));
}

// A client connected to the community's TeamSpeak server.
struct TsOnlineClient {
  std::int64_t clid = 0;
  std::string nickname;
};
constexpr auto json_fields(const TsOnlineClient*) {
  using namespace json;
  return fields(required("clid", &TsOnlineClient::clid), required("nickname", &TsOnlineClient::nickname));
}

Result<Player> get_me(const ApiClient& api);
// A 404 is success: the community doesn't track Steam accounts.
Status put_steam(const ApiClient& api, const std::string& steam_id);
// A request that gets no reply fails with the HTTPS client's error alone.
Status post_logout(const ApiClient& api);
// Every status outside 200-299, 401 included, is "sign-in was rejected: <detail>".
Result<TokenResp> exchange_token(const ApiClient& api, const std::string& code, const std::string& code_verifier);
// GET without answers, POST with them; a 404 is an empty checklist.
Result<GettingStarted> getting_started_checklist(const ApiClient& api,
                                                 const std::optional<LocalChecks>& report = std::nullopt);
// How the service answered a log upload it took or turned away for good:
// 404 (the community takes no logs), 413 (too large) and 429 (too many) end
// the upload as surely as a success, since sending the same logs again would
// get the same answer. `detail` is the reply's error text for 413 and 429.
struct LogsAnswer {
  int status = 0;
  std::string detail;
};
// Every other status fails through the status check.
Result<LogsAnswer> post_logs(const ApiClient& api, const LogReport& report);

// The five requests of TeamSpeak identity linking.
Result<TsLinkStatus> get_ts_link(const ApiClient& api);
Result<std::vector<TsOnlineClient>> get_ts_online(const ApiClient& api);
Status post_ts_link(const ApiClient& api, std::int64_t clid);
Result<TsLinkStatus> confirm_ts_link(const ApiClient& api, const std::string& code);
// A request that gets no reply fails with the HTTPS client's error alone.
Status delete_ts_link(const ApiClient& api);
// Sends a prepared linking request and reads its status reply.
Result<TsLinkStatus> read_ts_link_status(const ApiClient& api, Endpoint request);

}  // namespace tavro::service
