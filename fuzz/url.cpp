// The web address parser: what it accepts serialises to an address that
// reads back to itself, and the loopback test and percent decoding take
// anything.
#include "common/url/url.h"
#include "fuzz/fuzz.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  (void)url::percent_decode(text);
  auto parsed = url::parse(text);
  if (!parsed) return 0;
  std::string href = parsed->href();
  (void)url::is_loopback_host(*parsed);
  (void)parsed->pathname();
  (void)parsed->search();
  (void)parsed->hash();
  auto again = url::parse(href);
  fuzz::require(again.ok(), "a serialised address parses");
  fuzz::require(again->href() == href, "a serialised address reads back to itself");
  fuzz::require(again->host() == parsed->host(), "the host survives serialisation");
  return 0;
}
