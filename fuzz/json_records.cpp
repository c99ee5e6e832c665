// The record layer over the service's replies and the settings file: the
// first byte picks the record, the rest is its text. A record that reads is
// written, and that text reads back to a record written the same way.
#include "fuzz/fuzz.h"
#include "launcher/core/settings.h"
#include "launcher/service/account_requests.h"
#include "launcher/service/community_requests.h"
#include "launcher/service/server_records.h"

using namespace tavro;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto record = json::from_text<T>(text);
  if (!record) return;
  auto written = json::to_compact(*record);
  fuzz::require(written.ok(), "a record that was read can be written");
  auto again = json::from_text<T>(*written);
  fuzz::require(again.ok(), "a written record reads back");
  auto rewritten = json::to_compact(*again);
  fuzz::require(rewritten.ok() && *rewritten == *written, "a record reads back to what was written");
  if constexpr (std::is_same_v<T, core::Settings>) fuzz::require(*again == *record, "settings read back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: round_trip<core::Settings>(text); break;
    case 1: round_trip<service::ServersResp>(text); break;
    case 2: round_trip<service::Info>(text); break;
    case 3: round_trip<service::SessionsResp>(text); break;
    case 4: round_trip<service::TokenResp>(text); break;
    case 5: round_trip<service::GettingStarted>(text); break;
    case 6: round_trip<service::TsLinkStatus>(text); break;
    case 7: round_trip<std::vector<service::TsOnlineClient>>(text); break;
  }
  return 0;
}
