/*
 * Turns the service's status JSON into records, decides which calls to cut, runs one pass of
 * cutting and uploading, and writes the report text. read_status parses the body and fills a
 * Status through the tavro_json_read functions. handle_calls asks plan_call about each call in
 * turn and does its outside work through the two handlers it is given, with the time passed in as
 * a number. The HandledCalls set carries over between passes and keeps a finished call from being
 * cut again.
 */
#include "radio_plugin/clip/records.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/json/record.h"
#include "common/text/text.h"
#include "radio_plugin/clip/clip.h"

namespace tavro::radio {

namespace {

constexpr std::size_t kDetailChars = 200;

// Reads the members of an object form into the fields named in `keys`, in
// any order; other members are skipped, a repeated member fails.
template <std::size_t N, class ReadField>
tavro::Status read_members(const json::Value& v, const std::array<std::string_view, N>& keys,
                           std::array<bool, N>& seen, ReadField read_field) {
  // Each key is recorded before it is compared with the known ones, so a repeated member fails
  // even when its name is unknown.
  std::set<std::string_view> names;
  for (const json::Member& m : v.as_object()) {
    if (!names.insert(m.key).second) return Error("duplicate field `" + m.key + "`" + json::at(m.key_end));
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != keys[i]) continue;
      seen[i] = true;
      TAVRO_CHECK(read_field(i, m.value));
    }
  }
  return {};
}

template <std::size_t N>
tavro::Status require(const json::Value& v, const std::array<std::string_view, N>& keys,
                      const std::array<bool, N>& seen, std::size_t required) {
  // Only the first `required` keys are checked, so a key list must name its mandatory members
  // first and its optional ones last.
  for (std::size_t i = 0; i < required; ++i)
    if (!seen[i]) return Error("missing field `" + std::string(keys[i]) + "`" + json::at(v.end));
  return {};
}

Error wrong_length(const json::Value& v, std::string_view expected) {
  // `v` must already be known to be an array.
  return Error("invalid length " + std::to_string(v.as_array().size()) + ", expected " + std::string(expected) +
               json::at(v.end));
}

}  // namespace

tavro::Status tavro_json_read(const json::Value& v, Call& out) {
  // The order of the keys is also the order of the array form and the index that `field` receives,
  // so all three must change together.
  constexpr std::array<std::string_view, 2> keys = {"started_ms", "duration_ms"};
  auto field = [&](std::size_t i, const json::Value& value) {
    // Both members have the same type, so the conditional yields a reference to the chosen one and
    // the value is read straight into it.
    return json::read_value(value, i == 0 ? out.started_ms : out.duration_ms);
  };
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.size() != keys.size()) return wrong_length(v, "an array of 2 values");
    for (std::size_t i = 0; i < a.size(); ++i) TAVRO_CHECK(field(i, a[i]));
    return {};
  }
  if (!v.is_object()) return json::invalid_type(v, "struct Call");
  std::array<bool, 2> seen{};
  TAVRO_CHECK(read_members(v, keys, seen, field));
  return require(v, keys, seen, keys.size());
}

tavro::Status tavro_json_read(const json::Value& v, Status& out) {
  constexpr std::array<std::string_view, 5> keys = {"enabled", "consent", "verified", "in_game", "calls"};
  auto field = [&](std::size_t i, const json::Value& value) -> tavro::Status {
    switch (i) {
      case 0: return json::read_value(value, out.enabled);
      case 1: return json::read_value(value, out.consent);
      case 2: return json::read_value(value, out.verified);
      case 3: return json::read_value(value, out.in_game);
      default: return json::read_value(value, out.calls);
    }
  };
  // These two may be absent from the input, so values left from an earlier use of `out` must be
  // cleared. The other three are either overwritten or the read fails.
  out.in_game = false;
  out.calls.clear();
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.size() < 3 || a.size() > keys.size()) return wrong_length(v, "an array of 3 to 5 values");
    for (std::size_t i = 0; i < a.size(); ++i) TAVRO_CHECK(field(i, a[i]));
    return {};
  }
  if (!v.is_object()) return json::invalid_type(v, "struct Status");
  std::array<bool, 5> seen{};
  TAVRO_CHECK(read_members(v, keys, seen, field));
  return require(v, keys, seen, 3);
}

Result<Status> read_status(std::string_view body) {
  TAVRO_TRY(json::Value v, json::parse(body));
  // A failed read may leave some fields already filled, so the record is built locally and handed
  // out only on success.
  Status s;
  TAVRO_CHECK(tavro_json_read(v, s));
  return s;
}

std::optional<bool> recorded_consent(const Status& status) {
  if (status.enabled && status.verified) return status.consent;
  return std::nullopt;
}

bool wants_voice(const Status& status) {
  return status.enabled && status.consent && status.verified && status.in_game;
}

std::string clip_path(std::int64_t started_ms) { return "/radio/clips/" + std::to_string(started_ms); }

void HandledCalls::forget_if_full() {
  // A forgotten call that the service still lists is planned afresh; once it is more than 14
  // seconds past its end, it comes out as too old and is added again.
  if (set_.size() > kHandledLimit) set_.clear();
}

CallPlan plan_call(const Call& call, std::uint64_t now_ms, const HandledCalls& handled) {
  if (handled.contains(call.started_ms)) return {CallPlan::Kind::already_handled, {}};
  // Turning negative values away here is what makes the casts to unsigned below keep their value.
  if (call.started_ms < 0 || call.duration_ms <= 0) return {CallPlan::Kind::invalid, {}};
  const auto started = static_cast<std::uint64_t>(call.started_ms);
  // Both are positive, so the sum fits 64 unsigned bits.
  const std::uint64_t end = started + static_cast<std::uint64_t>(call.duration_ms);
  // A clock that reads earlier than the call's end gives age 0; a plain unsigned subtraction would
  // wrap to a huge age and drop the call as too old.
  const std::uint64_t age = now_ms > end ? now_ms - end : 0;
  if (age > kMaxCallAgeMs) return {CallPlan::Kind::too_old, {}};
  const std::uint64_t before_start = started >= 150 ? started - 150 : 0;
  // Takes over from `before_start` once a call lasts more than 14350 ms, keeping its last part. A
  // call at 980000 lasting 20000 ends at 1000000: the starts are 979850 and 985500, the later one
  // wins, and the window runs to 1000250, which is 14750 ms.
  const std::uint64_t long_call = end >= 14500 ? end - 14500 : 0;
  // A call the service dates near the end of time must not wrap its window
  // round to an end before its start: the plugin refuses such a CUT, and
  // the refusal would end every pass at this call.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t after_end = end > kMax - 250 ? kMax : end + 250;
  return {CallPlan::Kind::cut, {std::max(before_start, long_call), after_end}};
}

bool is_refusal_status(int status) { return status == 400 || status == 403 || status == 404 || status == 413; }

std::string reply_detail(std::string_view body) {
  // Mended before parsing, so that the parser and the fallback to the whole body both work on
  // valid UTF-8.
  std::string text = text::utf8_lossy(body);
  std::string detail;
  auto v = json::parse(text);
  const json::Value* error = v && v->is_object() ? v->find("error") : nullptr;
  if (error && error->is_string())
    detail = error->as_string();
  else
    detail = std::move(text);
  return std::string(text::utf8_prefix(detail, kDetailChars));
}

std::string refusal_text(int status, std::string_view body) {
  const std::string text = "HTTP " + std::to_string(status) + " " + reply_detail(body);
  // An empty body leaves "HTTP 404 " with a space at its end, which the trim removes.
  return std::string(text::trim(text));
}

CallsOutcome handle_calls(const std::vector<Call>& calls, std::uint64_t now_ms, HandledCalls& handled,
                          const CallHandlers& handlers) {
  CallsOutcome outcome;
  for (const Call& call : calls) {
    const CallPlan plan = plan_call(call, now_ms, handled);
    // An invalid call is not added to `handled`, so it is judged again in each pass that lists it.
    if (plan.kind == CallPlan::Kind::already_handled || plan.kind == CallPlan::Kind::invalid) continue;
    if (plan.kind == CallPlan::Kind::too_old) {
      handled.add(call.started_ms);
      continue;
    }
    auto cut = handlers.cut(plan.window);
    if (!cut) {
      outcome.error = cut.error().to_string();
      outcome.cut_failed = true;
      // Leaves before forget_if_full. This call and those after it are not marked, so a later pass
      // can still take them.
      return outcome;
    }
    if (cut->chunks < kMinChunks) {
      // Too few chunks counts as finished: the call is marked without an upload and is not cut
      // again.
      handled.add(call.started_ms);
      continue;
    }
    std::string wav = encode_wav(normalise_clip(cut->samples));
    ClipOutcome sent = handlers.upload(call.started_ms, std::move(wav));
    switch (sent.kind) {
      case ClipOutcome::Kind::sent:
        handled.add(call.started_ms);
        ++outcome.sent;
        break;
      case ClipOutcome::Kind::refused:
        handled.add(call.started_ms);
        outcome.refused = std::move(sent.text);
        break;
      case ClipOutcome::Kind::failed:
        // The call is left out of `handled`, so the next pass that lists it cuts and uploads it
        // again, until it is too old. A later failure in the same pass replaces this text.
        outcome.error = std::move(sent.text);
        break;
    }
  }
  handled.forget_if_full();
  return outcome;
}

std::string report_json(const RadioReport& report) {
  json::Out o = json::Out::object();
  o["armed"] = report.armed;
  o["available"] = report.available;
  // Both branches are wrapped in json::Out to give the conditional one common type.
  o["error"] = report.error ? json::Out(text::utf8_lossy(*report.error)) : json::Out(nullptr);
  o["notice_seen"] = report.notice_seen;
  o["os"] = text::utf8_lossy(report.os);
  o["plugin_connected"] = report.plugin_connected;
  o["sent"] = report.sent;
  auto text = json::dump_compact(o);
  // If the dump fails, the caller gets an empty string.
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> report_error(const std::optional<std::string>& error,
                                        const std::optional<std::string>& refused) {
  if (error) return error;
  if (refused) return "Tavro turned a clip away: " + *refused;
  return std::nullopt;
}

}  // namespace tavro::radio
