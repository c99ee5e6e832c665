// The handle every service request is made with.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace tavro::service {

class HttpClient;  // the process's HTTPS client (libcurl), see http_client.h

struct ApiClient {
  std::string base_url;  // the community address without trailing "/"
  std::shared_ptr<HttpClient> http;
  std::optional<std::string> token;
  // Set once the sign-in whose token this carries is forgotten (a sign-out,
  // a refused token): every request made with the client then ends at once,
  // marked cancelled, whether it waits to be sent, for its reply or for its
  // body. None for a client that carries no player's sign-in.
  std::shared_ptr<const std::atomic<bool>> sign_in_ended{};
};

// Never fails: the address loses every trailing "/".
inline ApiClient new_api_client(std::string address, std::shared_ptr<HttpClient> http,
                                std::optional<std::string> token) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return ApiClient{std::move(address), std::move(http), std::move(token)};
}

}  // namespace tavro::service
