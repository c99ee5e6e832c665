#include "launcher/sync/service_mods.h"

#include <map>
#include <mutex>
#include <thread>

#include "launcher/service/community_requests.h"

namespace tavro::sync {

namespace {

class Reply : public FileReply {
 public:
  explicit Reply(service::OpenReply reply) : reply_(std::move(reply)), status_(reply_.status()) {}
  int status() const override { return status_; }
  Status check(std::string_view label) override {
    TAVRO_TRY(reply_, service::check_response(std::move(reply_), label));
    return {};
  }
  Result<std::size_t> read(std::span<char> into, const StopCheck& stop) override {
    return reply_.read(into.data(), into.size(), stop);
  }

 private:
  service::OpenReply reply_;
  int status_;
};

// libcurl does not support one connection cache in use by several threads
// at once: under load a reused connection now and then hands a transfer
// another one's bytes (the digest check then fails the file). So each thread
// of a sync talks to the service through an HTTPS client of its own, whose
// connections only that thread reuses.
class ServiceMods : public ModService {
 public:
  explicit ServiceMods(service::ApiClient api) : api_(std::move(api)) {}

  Result<Manifest> get_manifest(std::int64_t mod_id) override {
    TAVRO_TRY(service::ApiClient api, for_this_thread());
    return service::get_manifest<Manifest>(api, mod_id);
  }
  Result<std::unique_ptr<FileReply>> download_mod_file(std::int64_t mod_id, const std::string& path,
                                                       std::uint64_t offset, const StopCheck& stop) override {
    TAVRO_TRY(service::ApiClient api, for_this_thread());
    TAVRO_TRY(service::OpenReply reply, service::download_mod_file(api, mod_id, path, offset, stop));
    return std::unique_ptr<FileReply>(std::make_unique<Reply>(std::move(reply)));
  }

 private:
  Result<service::ApiClient> for_this_thread() {
    std::lock_guard g(lock_);
    auto it = clients_.find(std::this_thread::get_id());
    if (it == clients_.end()) {
      TAVRO_TRY(std::shared_ptr<service::HttpClient> http, service::HttpClient::create());
      it = clients_.emplace(std::this_thread::get_id(), service::new_api_client(api_.base_url, http, api_.token))
               .first;
    }
    return it->second;
  }

  service::ApiClient api_;
  std::mutex lock_;
  std::map<std::thread::id, service::ApiClient> clients_;
};

}  // namespace

std::unique_ptr<ModService> service_mods(const service::ApiClient& api) { return std::make_unique<ServiceMods>(api); }

}  // namespace tavro::sync
