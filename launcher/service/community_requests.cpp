/*
 * Builds the GET requests for the community's data and sends them through an ApiClient. Most
 * records are fetched and decoded in one step, while sessions look at the status in between. The
 * two downloads return the reply still open, so the caller must check its status before using the
 * body.
 */
#include "launcher/service/community_requests.h"

namespace tavro::service {

using namespace std::chrono_literals;

namespace {

Endpoint get(std::string path, std::chrono::milliseconds timeout, ReplyLimit limit) {
  return endpoint("GET", std::move(path), timeout, limit);
}

// Each piece between "/" encoded on its own, so "/" stays a folder separator.
std::string encode_file_path(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // On the last piece `slash` is npos, and npos - start still covers all that is left. "a//b"
    // gives "a", "" and "b", so both slashes stay.
    out += percent_encode(std::string_view(path).substr(start, slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace

Result<Info> get_info(const ApiClient& api) {
  return fetch_record<Info>(api, get("/info", 20s, kRecordReply), "the community info");
}

Result<ServersResp> get_servers(const ApiClient& api) {
  return fetch_record<ServersResp>(api, get("/servers", 30s, kRecordReply), "the server list");
}

Result<SessionsResp> get_sessions(const ApiClient& api) {
  TAVRO_TRY(OpenReply reply, send(api, get("/sessions", 20s, kRecordReply)));
  // Must come before check_response, which takes the reply over.
  if (reply.status() == 404) return SessionsResp{};
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), "today's sessions"));
  return decode_body<SessionsResp>(std::move(ok));
}

Endpoint manifest_endpoint(std::int64_t mod_id) {
  return get("/mods/" + std::to_string(mod_id) + "/manifest", 900s, kManifestReply);
}

Result<OpenReply> download_mod_file(const ApiClient& api, std::int64_t mod_id, const std::string& path,
                                    std::uint64_t offset, const StopCheck& stop) {
  Endpoint e{.path = "/mods/" + std::to_string(mod_id) + "/files/" + encode_file_path(path),
             .reply_limit = kFileDownload};
  // An offset of 100 sends "bytes=100-", from the 101st byte to the end. A server may ignore the
  // range and answer 200 with the whole file, so only a 206 continues at `offset`.
  if (offset > 0) e.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  // No time-out of its own: a large file takes as long as it takes, but a
  // transfer that has gone quiet ends.
  e.stall_limit = 60s;
  return send(api, std::move(e), stop);
}

Result<OpenReply> download_session_mission(const ApiClient& api, std::int64_t session_id,
                                           const std::string& file_name, const StopCheck& stop) {
  // The name is encoded whole, unlike a mod's path: a "/" in it stays inside one segment.
  return send(api, get("/sessions/" + std::to_string(session_id) + "/missions/" + percent_encode(file_name),
                       600s, kFileDownload),
              stop);
}

}  // namespace tavro::service
