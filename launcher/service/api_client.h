// The handle every service request is made with.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavro::service {

class HttpClient;  // the process's HTTPS client (libcurl), see http_client.h

struct ApiClient {
  std::string base_url;  // the community address without trailing "/"
  std::shared_ptr<HttpClient> http;
  std::optional<std::string> token;
};

// Never fails: the address loses every trailing "/".
inline ApiClient new_api_client(std::string address, std::shared_ptr<HttpClient> http,
                                std::optional<std::string> token) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return ApiClient{std::move(address), std::move(http), std::move(token)};
}

}  // namespace tavro::service
