// The requests that read the community's data: its info, the server list,
// today's sessions, a mod's file list, and the two downloads that hand their
// reply back open (status unjudged) for the caller to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.h"
#include "launcher/service/rest.h"
#include "launcher/service/server_records.h"
#include "launcher/update/release.h"

namespace tavro::service {

// The release the community serves; the self-update owns its records.
using update::LauncherBuild;
using update::LauncherFile;

// GET /info.
struct Info {
  std::string name;
  bool enabled = false;
  std::uint32_t api_version = 0;
  std::string tavro_version;
  std::optional<LauncherBuild> launcher;
  std::optional<std::string> sso_label;
};
constexpr auto json_fields(const Info*) {
  using namespace json;
  return fields(required("name", &Info::name), required("enabled", &Info::enabled),
                required("api_version", &Info::api_version), defaulted("tavro_version", &Info::tavro_version),
                lenient("launcher", &Info::launcher), defaulted("sso_label", &Info::sso_label));
}

struct SessionMission {
  std::optional<std::string> title;
  std::optional<std::string> map;
  std::optional<std::string> briefing;
  std::optional<std::int64_t> slot_count;
  std::optional<std::string> filename;
  std::optional<bool> installed;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  // Set by the launcher on every reply of `sessions`; the service's value
  // never reaches the page.
  std::optional<bool> cached;
  // Also the launcher's, beside `cached` false: "downloading", "failed" or
  // "too_large", and the failure's text. Read leniently, so whatever the
  // service puts under these keys never fails its reply.
  std::optional<std::string> prefetch;
  std::optional<std::string> prefetch_error;
};
constexpr auto json_fields(const SessionMission*) {
  using namespace json;
  using M = SessionMission;
  return fields(defaulted("title", &M::title), defaulted("map", &M::map), defaulted("briefing", &M::briefing),
                defaulted("slot_count", &M::slot_count), defaulted("filename", &M::filename),
                defaulted("installed", &M::installed), defaulted("size", &M::size),
                defaulted("sha256", &M::sha256), defaulted("cached", &M::cached), lenient("prefetch", &M::prefetch),
                lenient("prefetch_error", &M::prefetch_error));
}

struct Session {
  std::int64_t id = 0;
  std::optional<std::string> remote_id;
  std::optional<std::string> title;
  std::string starts_at;
  std::optional<std::string> ends_at;
  std::optional<std::string> shown_until;
  std::optional<std::string> url;
  std::optional<std::int64_t> server_id;
  std::vector<SessionMission> missions;
  bool attended = false;
};
constexpr auto json_fields(const Session*) {
  using namespace json;
  using S = Session;
  return fields(required("id", &S::id), defaulted("remote_id", &S::remote_id), defaulted("title", &S::title),
                required("starts_at", &S::starts_at), defaulted("ends_at", &S::ends_at),
                defaulted("shown_until", &S::shown_until), defaulted("url", &S::url),
                defaulted("server_id", &S::server_id), defaulted("missions", &S::missions),
                defaulted("attended", &S::attended));
}

// GET /sessions, and the reply of the `sessions` command.
struct SessionsResp {
  std::string timezone;
  std::vector<Session> sessions;
};
constexpr auto json_fields(const SessionsResp*) {
  using namespace json;
  return fields(defaulted("timezone", &SessionsResp::timezone), defaulted("sessions", &SessionsResp::sessions));
}

Result<Info> get_info(const ApiClient& api);
Result<ServersResp> get_servers(const ApiClient& api);
// A 404 is an empty list: the community has no sessions feature.
Result<SessionsResp> get_sessions(const ApiClient& api);

// The request of a mod's file list; the mod sync owns the record it reads
// (`get_manifest<sync::Manifest>(api, id)`).
Endpoint manifest_endpoint(std::int64_t mod_id);
inline constexpr const char* kManifestLabel = "the mod's file list";
// With a Decoder, the body is decoded as it arrives (decode_body_as_it_arrives).
// `stop` ends the request in flight, sending or reading (a failure marked
// cancelled).
template <class Manifest, class Decoder = void>
Result<Manifest> get_manifest(const ApiClient& api, std::int64_t mod_id, const StopCheck& stop = {}) {
  if constexpr (std::is_void_v<Decoder>)
    return fetch_record<Manifest>(api, manifest_endpoint(mod_id), kManifestLabel, stop);
  else
    return fetch_record_as_it_arrives<Manifest, Decoder>(api, manifest_endpoint(mod_id), kManifestLabel, stop);
}

// One file of a mod from `offset` on (a range request only above 0). No
// time-out, but a transfer that receives nothing for 60 s fails; `stop`
// interrupts the wait for the reply (a failure marked cancelled). A send
// that got no reply is "couldn't reach <address>", as for every other
// request; any status comes back as an open reply.
Result<OpenReply> download_mod_file(const ApiClient& api, std::int64_t mod_id, const std::string& path,
                                    std::uint64_t offset, const StopCheck& stop = {});

// One mission file of a session (600 s for the whole download). A failed
// send is "couldn't reach <address>"; any status comes back open. `stop`
// interrupts the wait for the reply (a failure marked cancelled).
Result<OpenReply> download_session_mission(const ApiClient& api, std::int64_t session_id,
                                           const std::string& file_name, const StopCheck& stop = {});

}  // namespace tavro::service
