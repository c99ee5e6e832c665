// What the launcher's radio relay and the plugin's direct mode share of the
// service's radio requests: the status record and how it is read, the rules
// that choose which recorded calls are cut and uploaded, the outcome classes
// of an upload, and the report record with the rule for when it goes out.
//
// Note: inside tavro::radio, `Status` is the service's radio status record;
// the success-or-failure type of common/result.h is written tavro::Status.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace tavro::radio {

// ---- the service's records

// One of the player's recent radio calls that the service wants a clip of.
// Times are wall-clock milliseconds since 1970-01-01 UTC.
struct Call {
  std::int64_t started_ms = 0;
  std::int64_t duration_ms = 0;
  bool operator==(const Call&) const = default;
};

// The reply of GET "/radio".
struct Status {
  bool enabled = false;   // the service takes radio calls for this community now
  bool consent = false;   // the player's radio transcripts setting is on
  bool verified = false;  // the player's Steam account is confirmed
  bool in_game = false;   // the player is on one of the community's game servers
  std::vector<Call> calls;
  bool operator==(const Status&) const = default;
};

// Reads the reply text: one JSON value, an object (members in any order,
// other members skipped) or an array of the members' values in the order
// enabled, consent, verified, in_game, calls (three to five values; a Call
// as an array holds exactly its two values). `enabled`, `consent`,
// `verified` and both members of a Call are required, `in_game` defaults to
// false and `calls` to none. A repeated member, a wrong type, a number that
// is not an integer within 64 signed bits, or anything but white space after
// the value is a failure whose message describes the problem.
Result<Status> read_status(std::string_view body);

// The same reading for the JSON record mapping of common/json/record.h.
tavro::Status tavro_json_read(const json::Value& v, Status& out);
tavro::Status tavro_json_read(const json::Value& v, Call& out);

// The player's consent as a writer records it: the service's `consent` only
// when `enabled` and `verified` are both true, else unknown.
std::optional<bool> recorded_consent(const Status& status);

// Whether a writer keeps the player's voice and handles calls: `enabled`,
// `consent`, `verified` and `in_game` all true. (The launcher adds a
// condition of its own.)
bool wants_voice(const Status& status);

// ---- the call rules

// A writer arms the capture this long from its pass.
inline constexpr std::uint64_t kArmMs = 6000;
// A call whose end lies more than this before the pass is too old to cut.
inline constexpr std::uint64_t kMaxCallAgeMs = 14000;
// A cut of fewer chunks than this means the call was hardly captured.
inline constexpr std::uint64_t kMinChunks = 10;
// `handled` is emptied after a pass that leaves more values than this.
inline constexpr std::size_t kHandledLimit = 5000;
// A report with nothing changed goes out again after this long.
inline constexpr std::chrono::seconds kReportRepeat{120};

inline constexpr std::string_view kStatusPath = "/radio";
inline constexpr std::string_view kReportPath = "/radio/report";
inline constexpr std::string_view kClipContentType = "audio/wav";
// POST path of one call's clip: "/radio/clips/" and `started_ms` in decimal.
std::string clip_path(std::int64_t started_ms);

// The `started_ms` of calls that need no more work. Lives as long as its
// writer; never written anywhere.
class HandledCalls {
 public:
  bool contains(std::int64_t started_ms) const { return set_.contains(started_ms); }
  void add(std::int64_t started_ms) { set_.insert(started_ms); }
  std::size_t size() const { return set_.size(); }
  // After a pass that saw every call: empties the set when it holds more
  // than kHandledLimit values.
  void forget_if_full();

 private:
  std::set<std::int64_t> set_;
};

// The capture window of a call: from max(started - 150, end - 14500), each
// floored at 0, to end + 250 (held at the largest value rather than wrapping
// round), both ends included, unsigned milliseconds. It always spans at most
// 14750 ms forwards, a range the plugin's CUT accepts.
struct CutWindow {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  bool operator==(const CutWindow&) const = default;
};

// What the rules say about one call at the pass's wall-clock time `now_ms`.
struct CallPlan {
  enum class Kind {
    already_handled,  // in `handled`: skip
    invalid,          // negative start or no duration: skip, not remembered
    too_old,          // ended more than kMaxCallAgeMs ago: remember, skip
    cut,              // cut `window`
  };
  Kind kind = Kind::invalid;
  CutWindow window;
  bool operator==(const CallPlan&) const = default;
};
CallPlan plan_call(const Call& call, std::uint64_t now_ms, const HandledCalls& handled);

// ---- uploads

// The three outcome classes of a clip upload.
struct ClipOutcome {
  enum class Kind {
    sent,     // any 2xx: the call is done and counted
    refused,  // 400, 403, 404 or 413: the call is done; `text` is the refusal text
    failed,   // no reply or any other status: `text` is the writer's error; tried again later
  };
  Kind kind = Kind::failed;
  std::string text;
};

// Whether an upload's status turns the clip away for good.
bool is_refusal_status(int status);

// The reason a service reply gives: the string member "error" when the body
// (read as UTF-8, invalid sequences replaced) is one JSON object holding
// one, else the whole body text; its first 200 characters.
std::string reply_detail(std::string_view body);

// "HTTP {status} {reason}" with white space trimmed at both ends, the reason
// being reply_detail(body): the text a writer keeps for a refused clip.
std::string refusal_text(int status, std::string_view body);

// One cut of the capture: the joined samples and the number of chunks taken.
struct CallCut {
  std::vector<std::int16_t> samples;
  std::uint64_t chunks = 0;
};

// How a writer cuts and uploads; `cut` may fail (the launcher's pipe), and a
// failure ends the pass's calls. `upload` gets the call's start and the WAV
// bytes.
struct CallHandlers {
  std::function<Result<CallCut>(const CutWindow& window)> cut;
  std::function<ClipOutcome(std::int64_t started_ms, std::string wav)> upload;
};

// What a pass of the call rules did besides changing `handled`.
struct CallsOutcome {
  std::uint64_t sent = 0;               // clips the service took
  std::optional<std::string> refused;   // the last refusal text
  std::optional<std::string> error;     // the last failed upload's, or the failed cut's, text
  bool cut_failed = false;              // the loop stopped at a failed cut
};

// Runs the call rules over `calls` in their order at the pass's time
// `now_ms`: cuts each wanted call, makes its clip (normalised, then WAV) when
// the cut holds at least kMinChunks chunks, uploads it and acts on the
// outcome. A failed upload does not stop the loop; a failed cut does, and
// then `handled` is not emptied in this pass.
CallsOutcome handle_calls(const std::vector<Call>& calls, std::uint64_t now_ms, HandledCalls& handled,
                          const CallHandlers& handlers);

// ---- the report

// The body of POST "/radio/report".
struct RadioReport {
  bool armed = false;
  bool available = true;
  std::optional<std::string> error;
  bool notice_seen = false;
  std::string os;
  bool plugin_connected = false;
  std::uint64_t sent = 0;
  bool operator==(const RadioReport&) const = default;
};

// Compact JSON, exactly the seven members in alphabetical order of their
// keys, `error` null when absent. Texts that are not UTF-8 are mended.
std::string report_json(const RadioReport& report);

// The report's `error`: the writer's own error text when it has one, else
// "Tavro turned a clip away: " and the refusal text when it holds one, else
// none.
std::optional<std::string> report_error(const std::optional<std::string>& error,
                                        const std::optional<std::string>& refused);

// When a writer sends its report: always when nothing was reported yet or
// the compared values changed, else once kReportRepeat has passed since the
// last delivered report (never while the clock reads earlier than it).
// `Values` is what the writer compares, with ==.
template <class Values>
class ReportSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  bool due(const Values& current, Clock::time_point now) const {
    if (!last_) return true;
    if (!(last_->first == current)) return true;
    return now >= last_->second && now - last_->second >= kReportRepeat;
  }
  // The report built from `values` counted as delivered at `when`.
  void delivered(Values values, Clock::time_point when) { last_.emplace(std::move(values), when); }
  const std::optional<std::pair<Values, Clock::time_point>>& last() const { return last_; }

 private:
  std::optional<std::pair<Values, Clock::time_point>> last_;
};

}  // namespace tavro::radio
