/*
 * Turns the bridge's lines into typed values and values back into lines. Incoming text passes the
 * depth-limited parser first, and its members then decide what kind of line it is; outgoing values
 * are sorted at every depth before they are dumped, so the same members give the same text
 * whatever order they were added in. The functions keep no state between calls.
 */
#include "launcher/eden/protocol.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "common/json/value.h"
#include "common/text/encoding.h"

namespace tavro::eden {

std::optional<Json> read_json_text(std::string_view text) {
  auto value = json::parse(text, kMaxJsonDepth);
  if (!value) return std::nullopt;
  return json::free_form(*value);
}

Json sorted_json(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(sorted_json(e));
    return out;
  }
  if (!value.is_object()) return value;
  // The pointers refer to names inside `value`, which stays unchanged here, so sorting copies no
  // strings.
  std::vector<const std::string*> keys;
  keys.reserve(value.size());
  for (const auto& [k, v] : value.items()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const std::string* k : keys) out[*k] = sorted_json(value.at(*k));
  return out;
}

namespace {

std::string dump(const Json& value, int indent) {
  // With the replace handler, bytes that are not UTF-8 don't make dump throw; the false before it
  // leaves valid non-ASCII text unescaped.
  return sorted_json(value).dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string compact_json(const Json& value) { return dump(value, -1); }
std::string pretty_json(const Json& value) { return dump(value, 2); }

Json eden_ok_reply(Json data) {
  Json out = Json::object();
  out["data"] = std::move(data);
  out["ok"] = true;
  return out;
}

Json eden_error_reply(std::string_view message) {
  Json out = Json::object();
  out["error"] = std::string(message);
  out["ok"] = false;
  return out;
}

bool is_token_line(std::string_view line, std::string_view token) {
  auto value = json::parse(line, kMaxJsonDepth);
  if (!value || !value->is_object()) return false;
  const json::Value* sent = value->find("token");
  if (!sent || !sent->is_string()) return false;
  const std::string& s = sent->as_string();
  // The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both texts: a
  // shorter one would be read past its end.
  return s.size() == token.size() && CRYPTO_memcmp(s.data(), token.data(), token.size()) == 0;
}

BridgeLine parse_bridge_line(std::string_view line) {
  auto value = read_json_text(line);
  if (!value || !value->is_object()) return SkippedLine{};
  if (auto hello = value->find("hello"); hello != value->end()) return HelloLine{*hello};
  // A push that is no text falls through to the id: {"push":5,"id":"l4"} is an answer.
  if (auto push = value->find("push"); push != value->end() && push->is_string())
    return PushLine{std::move(*value)};
  if (auto id = value->find("id"); id != value->end() && id->is_string()) {
    auto response = value->find("response");
    return AnswerLine{id->get<std::string>(), response == value->end() ? Json() : *response};
  }
  return SkippedLine{};
}

std::string request_line(std::string_view id, std::string_view cmd, const Json& args) {
  Json request = Json::object();
  request["args"] = args;
  request["cmd"] = std::string(cmd);
  request["id"] = std::string(id);
  // JSON escapes line feeds inside texts, so this is the only one and ends the line.
  return compact_json(request) + "\n";
}

std::string bridge_address(std::uint16_t port, std::string_view token) {
  return std::to_string(port) + ":" + std::string(token);
}

std::string make_token() { return text::hex_lower(text::random_bytes(24)); }

}  // namespace tavro::eden
