// The application/x-www-form-urlencoded reader and writer: pairs read from
// anything are written and read back to the same pairs.
#include "common/url/url.h"
#include "fuzz/fuzz.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  url::FormPairs pairs = url::parse_form(fuzz::as_text(data, size));
  fuzz::require(url::parse_form(url::serialize_form(pairs)) == pairs, "written pairs read back the same");
  return 0;
}
