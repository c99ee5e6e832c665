/*
 * Adapts the service client to the interface the sync works with, so that the sync never handles
 * the client's own reply type. A download gives back an open reply, whose caller looks at its
 * status, checks it and then receives the body piece by piece.
 */
#include "launcher/sync/service_mods.h"

#include "launcher/service/community_requests.h"

namespace tavro::sync {

namespace {

class Reply : public FileReply {
 public:
  // status_ is read from the member, not from the moved parameter; this works because reply_ is
  // declared first. The copy lets status() answer even after check() has moved the reply away.
  explicit Reply(service::OpenReply reply) : reply_(std::move(reply)), status_(reply_.status()) {}
  int status() const override { return status_; }
  Status check(std::string_view label) override {
    TAVRO_TRY(reply_, service::check_response(std::move(reply_), label));
    return {};
  }
  Status receive(const BodySink& take, const StopCheck& stop) override { return reply_.read_pieces(take, stop); }

 private:
  service::OpenReply reply_;
  int status_;
};

class ServiceMods : public ModService {
 public:
  ServiceMods(service::ApiClient api, StopCheck stop) : api_(std::move(api)), stop_(std::move(stop)) {}

  Result<Manifest> get_manifest(std::int64_t mod_id) override {
    // Decoded as it arrives: a large mod's list is mostly decoded once its
    // last bytes are in.
    return service::get_manifest<Manifest, ManifestDecoder>(api_, mod_id, stop_);
  }
  // Heeds the `stop` of this call, not stop_, which governs manifest requests.
  Result<std::unique_ptr<FileReply>> download_mod_file(std::int64_t mod_id, const std::string& path,
                                                       std::uint64_t offset, const StopCheck& stop) override {
    TAVRO_TRY(service::OpenReply reply, service::download_mod_file(api_, mod_id, path, offset, stop));
    return std::unique_ptr<FileReply>(std::make_unique<Reply>(std::move(reply)));
  }

 private:
  service::ApiClient api_;
  StopCheck stop_;
};

}  // namespace

std::unique_ptr<ModService> service_mods(const service::ApiClient& api, StopCheck stop) {
  return std::make_unique<ServiceMods>(api, std::move(stop));
}

}  // namespace tavro::sync
