// The service's radio status (GET "/radio") and the call rules over its
// calls. A status that reads is written in both of its forms and reads back
// the same. Every call is then run through the rules at a few pass times,
// with a cut that goes the relay's way: the window as a CUT request line that
// the plugin must accept. A window the plugin refuses would end every pass at
// that call, so none may reach it. An input that begins with the byte 0xFF
// is not a reply but the pass time and calls as 64-bit numbers, so the rules'
// arithmetic meets every value.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "fuzz/fuzz.h"
#include "radio_plugin/clip/protocol.h"
#include "radio_plugin/clip/records.h"

using namespace tavro;
using radio::Call;
using radio::CallCut;
using radio::CallHandlers;
using radio::CallPlan;
using radio::CallsOutcome;
using radio::ClipOutcome;
using radio::CutWindow;
using radio::HandledCalls;
using radio::handle_calls;
using radio::plan_call;
using radio::read_status;
namespace protocol = radio::protocol;

namespace {

std::string boolean(bool b) { return b ? "true" : "false"; }

std::string call_text(const Call& c, bool as_array) {
  const std::string s = std::to_string(c.started_ms), d = std::to_string(c.duration_ms);
  return as_array ? "[" + s + "," + d + "]" : R"({"duration_ms":)" + d + R"(,"started_ms":)" + s + "}";
}

// The status as the service may send it: an object, or the array of its values.
std::string status_text(const radio::Status& s, bool as_array) {
  std::string calls = "[";
  for (const Call& c : s.calls) calls += (calls.size() > 1 ? "," : "") + call_text(c, !as_array);
  calls += "]";
  if (as_array)
    return "[" + boolean(s.enabled) + "," + boolean(s.consent) + "," + boolean(s.verified) + "," +
           boolean(s.in_game) + "," + calls + "]";
  return R"({"calls":)" + calls + R"(,"consent":)" + boolean(s.consent) + R"(,"enabled":)" + boolean(s.enabled) +
         R"(,"in_game":)" + boolean(s.in_game) + R"(,"verified":)" + boolean(s.verified) + "}";
}

// The relay's cut: the window goes to the plugin as a CUT line, and a line the
// plugin refuses fails the cut. Nothing is captured, so no clip is made.
Result<CallCut> relay_cut(const CutWindow& w) {
  const std::string line = protocol::request_line(protocol::Cut{w.from_ms, w.to_ms});
  auto request = protocol::parse_control_request(line);
  if (!request) return Error("ERR " + std::string(protocol::message(request.error())));
  return CallCut{};
}

void check_calls(const std::vector<Call>& calls, std::uint64_t now) {
  HandledCalls handled;
  for (const Call& call : calls) {
    const bool seen = handled.contains(call.started_ms);
    const CallPlan plan = plan_call(call, now, handled);
    if (seen) {
      fuzz::require(plan.kind == CallPlan::Kind::already_handled, "a handled call is skipped");
      continue;
    }
    const bool invalid = call.started_ms < 0 || call.duration_ms <= 0;
    fuzz::require(invalid == (plan.kind == CallPlan::Kind::invalid), "only a negative start or no duration is invalid");
    if (plan.kind != CallPlan::Kind::cut) continue;
    const CutWindow& w = plan.window;
    fuzz::require(w.from_ms <= w.to_ms, "a window ends after it starts");
    fuzz::require(w.to_ms - w.from_ms <= 14750, "a window spans at most 14750 ms");
    const std::uint64_t end = static_cast<std::uint64_t>(call.started_ms) + static_cast<std::uint64_t>(call.duration_ms);
    fuzz::require(w.to_ms >= end, "a window reaches past the call's end");
    handled.add(call.started_ms);
  }

  HandledCalls relay_handled;
  CallHandlers relay{relay_cut, [](std::int64_t, std::string) { return ClipOutcome{}; }};
  CallsOutcome outcome = handle_calls(calls, now, relay_handled, relay);
  fuzz::require(!outcome.cut_failed, "the plugin accepts every window the rules cut");
  fuzz::require(outcome.sent == 0 && !outcome.error, "nothing captured, nothing sent");
}

// The call rules straight over 64-bit numbers: the pass time, then pairs of
// start and duration, each 8 bytes.
void check_raw_calls(const std::uint8_t* data, std::size_t size) {
  auto next = [&](auto& out) {
    std::memcpy(&out, data, sizeof out);
    data += sizeof out;
    size -= sizeof out;
  };
  std::uint64_t now = 0;
  if (size < sizeof now) return;
  next(now);
  std::vector<Call> calls;
  while (size >= 16 && calls.size() < 64) {
    Call& c = calls.emplace_back();
    next(c.started_ms);
    next(c.duration_ms);
  }
  check_calls(calls, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A reply is text, and never starts with this byte: such inputs are calls.
  if (size > 0 && data[0] == 0xFF) {
    check_raw_calls(data + 1, size - 1);
    return 0;
  }
  std::string_view body = fuzz::as_text(data, size);
  auto status = read_status(body);
  if (!status) {
    fuzz::require(!status.error().to_string().empty(), "a refusal says why");
    return 0;
  }
  for (bool as_array : {false, true}) {
    auto again = read_status(status_text(*status, as_array));
    fuzz::require(again.ok() && *again == *status, "a status written by the service reads back the same");
  }
  auto mapped = json::from_text<radio::Status>(body);
  fuzz::require(mapped.ok() && *mapped == *status, "the record reader maps a status the same way");

  // The pass times around the calls: long before, at their ends and later.
  std::vector<std::uint64_t> times = {0, 1'800'000'000'000, std::numeric_limits<std::uint64_t>::max()};
  for (const Call& c : status->calls) {
    if (c.started_ms < 0 || c.duration_ms <= 0) continue;
    const std::uint64_t end = static_cast<std::uint64_t>(c.started_ms) + static_cast<std::uint64_t>(c.duration_ms);
    times.push_back(end);
    times.push_back(end + 14000);
    if (times.size() > 12) break;
  }
  for (std::uint64_t now : times) check_calls(status->calls, now);
  return 0;
}
