/*
 * Reads bridge JSON by parsing within the depth limit and converting to the free-form type, and
 * writes it compactly with a closing line feed.
 */
#include "eden_extension/src/bridge_json.h"

#include "common/json/value.h"

namespace tavro::eden {

Result<Json> read_bridge_json(std::string_view text) {
  TAVRO_TRY(json::Value v, json::parse(text, kMaxJsonDepth));
  return json::free_form(v);
}

std::optional<std::string> bridge_line(const Json& value) {
  auto text = json::dump_compact(value);
  if (!text) return std::nullopt;
  std::string line = std::move(*text);
  line += '\n';
  return line;
}

}  // namespace tavro::eden
