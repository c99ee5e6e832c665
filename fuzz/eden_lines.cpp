// The launcher's side of the Eden bridge: the token line that opens a
// connection and every line after it. A line's kind and content depend on
// its value alone, so the value written compactly or indented is the same
// line; the compact form is one line that reads back to itself. The token
// check accepts the token a line carries and nothing else.
#include <string>

#include "fuzz/fuzz.h"
#include "launcher/eden/protocol.h"

using namespace tavro;
using namespace tavro::eden;

namespace {

// The line's kind and what it carries, as comparable text.
std::string summary(const BridgeLine& line) {
  if (auto* hello = std::get_if<HelloLine>(&line)) return "hello " + compact_json(hello->game);
  if (auto* answer = std::get_if<AnswerLine>(&line)) return "answer " + answer->id + " " + compact_json(answer->response);
  if (auto* push = std::get_if<PushLine>(&line)) return "push " + compact_json(push->message);
  return "skipped";
}

void check_token(std::string_view line, const std::optional<Json>& value) {
  // The token a line carries, read the general way: the check must agree.
  if (!value || !value->is_object()) {
    fuzz::require(!is_token_line(line, ""), "a line that is no object carries no token");
    return;
  }
  auto token = value->find("token");
  if (token == value->end() || !token->is_string()) {
    fuzz::require(!is_token_line(line, ""), "an object without a text token carries none");
    return;
  }
  const std::string& sent = token->get_ref<const std::string&>();
  fuzz::require(is_token_line(line, sent), "the line's own token is accepted");
  fuzz::require(!is_token_line(line, sent + "0"), "a longer token is refused");
  if (!sent.empty()) {
    std::string other = sent;
    other.back() = static_cast<char>(other.back() ^ 1);
    fuzz::require(!is_token_line(line, other), "a token differing in its last byte is refused");
    fuzz::require(!is_token_line(line, std::string_view(sent).substr(1)), "a shorter token is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const std::optional<Json> value = read_json_text(line);
  const BridgeLine parsed = parse_bridge_line(line);
  check_token(line, value);

  if (!value) {
    fuzz::require(std::holds_alternative<SkippedLine>(parsed), "a line that is not JSON is skipped");
    return 0;
  }
  const std::string compact = compact_json(*value);
  fuzz::require(compact.find('\n') == std::string::npos, "a compact value is one line");
  auto again = read_json_text(compact);
  fuzz::require(again.has_value() && compact_json(*again) == compact, "a compact value reads back to itself");
  fuzz::require(summary(parse_bridge_line(compact)) == summary(parsed), "the compact form is the same line");
  fuzz::require(summary(parse_bridge_line(pretty_json(*value))) == summary(parsed), "the indented form is the same line");

  // Which kind wins when a line could be several.
  if (value->is_object()) {
    const bool hello = value->contains("hello");
    const bool push = value->contains("push") && (*value)["push"].is_string();
    const bool id = value->contains("id") && (*value)["id"].is_string();
    fuzz::require(std::holds_alternative<HelloLine>(parsed) == hello, "a hello member makes a hello line");
    fuzz::require(std::holds_alternative<PushLine>(parsed) == (!hello && push), "a text push makes a push line");
    fuzz::require(std::holds_alternative<AnswerLine>(parsed) == (!hello && !push && id), "a text id makes an answer");
  } else {
    fuzz::require(std::holds_alternative<SkippedLine>(parsed), "a value that is no object is skipped");
  }
  return 0;
}
