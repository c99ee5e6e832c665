// The community's game servers as the service describes them (GET /servers),
// and the copy the page gets, without passwords and the staff's logs request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"

namespace tavro::service {

struct ServerMod {
  std::int64_t id = 0;
  std::string name;
  std::string folder;
  std::int64_t size = 0;
  bool downloadable = false;
  std::optional<std::string> workshop_url;
  std::optional<std::string> version;
};
// The unnamed pointer is a tag that selects the overload for this record type; its value is not
// read.
constexpr auto json_fields(const ServerMod*) {
  using namespace json;
  using M = ServerMod;
  return fields(required("id", &M::id), required("name", &M::name), required("folder", &M::folder),
                defaulted("size", &M::size), required("downloadable", &M::downloadable),
                defaulted("workshop_url", &M::workshop_url), defaulted("version", &M::version));
}

struct Dlc {
  std::string folder;
  std::string name;
  std::optional<std::uint32_t> app_id;
};
constexpr auto json_fields(const Dlc*) {
  using namespace json;
  return fields(required("folder", &Dlc::folder), required("name", &Dlc::name),
                defaulted("app_id", &Dlc::app_id));
}

struct TeamSpeak {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> password;
};
constexpr auto json_fields(const TeamSpeak*) {
  using namespace json;
  return fields(required("host", &TeamSpeak::host), required("port", &TeamSpeak::port),
                defaulted("password", &TeamSpeak::password));
}

struct UpdateRequest {
  std::string version;
  std::string requested_at;
};
constexpr auto json_fields(const UpdateRequest*) {
  using namespace json;
  return fields(required("version", &UpdateRequest::version),
                required("requested_at", &UpdateRequest::requested_at));
}

// The service's record is also the base of ServerView, so a member added to the shared field list
// below reaches the page as well.
struct Server {
  std::int64_t id = 0;
  std::string name;
  std::string hostname;
  std::string host;
  std::uint16_t port = 0;
  // Absent and empty are distinct here, but servers_reply treats both as no password shared.
  std::optional<std::string> password;
  bool has_password = false;
  std::string state;
  std::string mission;
  std::optional<std::uint32_t> max_players;
  bool battleye = false;
  std::vector<Dlc> creator_dlcs;
  std::vector<ServerMod> mods;
  std::optional<TeamSpeak> teamspeak;
};
// One field list serves Server and ServerView, so a key added here is both read from the service
// and written for the page. If the new member is a secret, servers_reply must clear it too. The
// names required and defaulted are unqualified, so a function using the macro needs the json
// namespace in scope.
#define TAVRO_SERVER_FIELDS(S)                                                                 \
  required("id", &S::id), required("name", &S::name), defaulted("hostname", &S::hostname),     \
      required("host", &S::host), required("port", &S::port),                                  \
      defaulted("password", &S::password), defaulted("has_password", &S::has_password),       \
      required("state", &S::state), defaulted("mission", &S::mission),                         \
      defaulted("max_players", &S::max_players), defaulted("battleye", &S::battleye),          \
      defaulted("creator_dlcs", &S::creator_dlcs), defaulted("mods", &S::mods),                \
      defaulted("teamspeak", &S::teamspeak)
constexpr auto json_fields(const Server*) {
  using namespace json;
  return fields(TAVRO_SERVER_FIELDS(Server));
}

struct ServersResp {
  std::string community;
  std::vector<Server> servers;
  std::optional<std::string> help_url;
  std::optional<UpdateRequest> update_request;
  // ServersReply has no such member and servers_reply doesn't copy it, which is how it stays away
  // from the page.
  std::optional<std::string> logs_request;
};
constexpr auto json_fields(const ServersResp*) {
  using namespace json;
  using R = ServersResp;
  return fields(required("community", &R::community), required("servers", &R::servers),
                defaulted("help_url", &R::help_url), lenient("update_request", &R::update_request),
                lenient("logs_request", &R::logs_request));
}

// A Server for the page: passwords left out, and whether one was shared.
struct ServerView : Server {
  // Set by servers_reply from the password just before it is erased. It is separate from
  // has_password, which passes through as the service sent it.
  bool password_shared = false;
};
constexpr auto json_fields(const ServerView*) {
  using namespace json;
  // The shared list still names password, and teamspeak still has one inside. Only the resets in
  // servers_reply keep the values out, so a ServerView filled in some other way would carry them.
  return fields(TAVRO_SERVER_FIELDS(ServerView), defaulted("password_shared", &ServerView::password_shared));
}
#undef TAVRO_SERVER_FIELDS

// The members are moved over one by one in servers_reply, so a new one stays empty until it is
// added there as well.
struct ServersReply {
  std::string community;
  std::vector<ServerView> servers;
  std::optional<std::string> help_url;
  std::optional<UpdateRequest> update_request;
};
constexpr auto json_fields(const ServersReply*) {
  using namespace json;
  using R = ServersReply;
  return fields(required("community", &R::community), required("servers", &R::servers),
                defaulted("help_url", &R::help_url), defaulted("update_request", &R::update_request));
}

// The page's copy: no passwords, no logs request.
ServersReply servers_reply(ServersResp resp);

}  // namespace tavro::service
