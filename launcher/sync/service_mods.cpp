#include "launcher/sync/service_mods.h"

namespace tavro::sync {

namespace {

// Stands in until the service client's requests are wired in.
class Unavailable : public ModService {
 public:
  Result<Manifest> get_manifest(std::int64_t) override { return Error("the service client isn't built yet"); }
  Result<std::unique_ptr<FileReply>> download_mod_file(std::int64_t, const std::string&, std::uint64_t,
                                                       const StopCheck&) override {
    return Error("the service client isn't built yet");
  }
};

}  // namespace

std::unique_ptr<ModService> service_mods(const service::ApiClient&, std::chrono::seconds) { return std::make_unique<Unavailable>(); }

}  // namespace tavro::sync
