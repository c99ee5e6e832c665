// What the editor extension reads: the launcher's bridge lines (JSON), the
// game's quoted string arguments and the TAVRO_EDEN address. An address that
// reads writes back to itself; a bridge value that reads is written as one
// line that reads back to the same value.
#include <string>

#include "eden_extension/src/bridge_address.h"
#include "eden_extension/src/bridge_json.h"
#include "eden_extension/src/sqf.h"
#include "fuzz/fuzz.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  (void)eden::unquote_sqf_arg(text);
  if (auto address = eden::parse_bridge_address(text)) {
    fuzz::require(!address->token.empty(), "an address has a token");
    auto again = eden::parse_bridge_address(std::to_string(address->port) + ":" + address->token);
    fuzz::require(again && again->port == address->port && again->token == address->token,
                  "an address written as port:token reads back the same");
  }
  auto value = eden::read_bridge_json(text);
  if (!value) return 0;
  (void)eden::json_to_sqf(*value);
  auto line = eden::bridge_line(*value);
  fuzz::require(line.has_value() && !line->empty() && line->back() == '\n', "a value is written as one line");
  fuzz::require(line->find('\n') == line->size() - 1, "a line holds no other line feed");
  auto again = eden::read_bridge_json(*line);
  fuzz::require(again.ok() && *again == *value, "a written line reads back the same");
  return 0;
}
