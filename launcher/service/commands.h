// The commands of the page that read the community service: the server list,
// the community address, the browser sign-in, sign-out and profile, today's
// sessions and the getting-started checklist.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/record.h"
#include "common/result.h"
#include "launcher/core/dispatcher.h"
#include "launcher/service/community_requests.h"

namespace tavro::service {

// The reply of check_url.
struct UrlCheckReply {
  std::string base_url;
  Info info;
};
constexpr auto json_fields(const UrlCheckReply*) {
  using namespace json;
  return fields(required("base_url", &UrlCheckReply::base_url), required("info", &UrlCheckReply::info));
}

// The community's sign-in page for this attempt: its address with
// redirect_uri, code_challenge, code_challenge_method=S256 and state.
Result<std::string> sign_in_link(const std::string& base_url, std::uint16_t port, const std::string& challenge,
                                 const std::string& state);

void register_service_commands(core::CommandTable& table);

}  // namespace tavro::service
