/*
 * Drives the capture without the launcher: each pass asks the service for its status, arms or
 * disarms the capture to match, uploads the calls the status lists and reports back. DirectState
 * carries everything from one pass to the next, and run_direct_worker holds its lock for a whole
 * pass, network requests included. direct_cycle, send_logout and status_text take no lock
 * themselves. While the launcher is active a pass sends nothing and leaves the capture to it.
 */
#include "radio_plugin/src/direct.h"

#include <string>

namespace tavro::radio {

namespace {

using std::chrono::seconds;

constexpr std::string_view kApiPrefix = "/api/launcher/v1";

std::string answered_http(int status, std::string_view body) {
  return "Ostrel's server answered HTTP " + std::to_string(status) + ": " + reply_detail(body);
}

// s.armed records that this mode armed the capture, not whether the capture is armed at all.
// Without the test, a pass with nothing to do could throw away voice that someone else armed the
// ring to keep.
void disarm_if_armed(DirectState& s) {
  if (!s.armed) return;
  s.capture->disarm();
  s.armed = false;
}

// No reply at all and an unexpected status both count as failed, while the statuses
// is_refusal_status picks out become refused and carry the service's reason. The 2xx test comes
// first, so 204 is as good as 200.
ClipOutcome upload_clip(DirectState& s, std::int64_t started_ms, std::string wav) {
  auto reply = service_request(s, "POST", clip_path(started_ms), std::move(wav), std::string(kClipContentType),
                               seconds(30));
  if (!reply) return {ClipOutcome::Kind::failed, reply.error().message()};
  const int status = reply->status;
  if (status >= 200 && status <= 299) return {ClipOutcome::Kind::sent, {}};
  if (is_refusal_status(status)) return {ClipOutcome::Kind::refused, refusal_text(status, reply->body)};
  return {ClipOutcome::Kind::failed, answered_http(status, reply->body)};
}

void send_report(DirectState& s) {
  // One snapshot serves both the due check and the delivered mark, so what is recorded as
  // delivered is what was judged due.
  const ReportValues values = s.report_values();
  if (!s.reports.due(values, s.steady_now())) return;
  RadioReport report;
  report.os = "teamspeak-plugin";
  report.notice_seen = true;
  report.available = true;
  report.plugin_connected = true;
  report.armed = s.armed;
  report.sent = s.sent;
  report.error = report_error(s.error, s.refused);
  auto reply = service_request(s, "POST", kReportPath, report_json(report), "application/json", seconds(10));
  // Any reply counts as delivered; no reply leaves the decision to the next pass.
  if (reply) s.reports.delivered(values, s.steady_now());
}

}  // namespace

void StopFlag::raise() {
  {
    // The flag changes under the mutex even though it is atomic. Otherwise a waiter that had just
    // found it false but wasn't asleep yet would miss the notification and sleep out its full
    // time.
    std::lock_guard lk(m_);
    raised_.store(true);
  }
  cv_.notify_all();
}

// Returns true as soon as the flag is raised, at once if it already was, and false when the time
// runs out. The predicate keeps a spurious wakeup from ending the wait early.
bool StopFlag::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, d, [&] { return raised_.load(); });
  return raised_.load();
}

DirectState::DirectState(std::string server_address, std::shared_ptr<ServiceTransport> t,
                         std::shared_ptr<CaptureControl> c, SteadyClock steady)
    : server(std::move(server_address)), transport(std::move(t)), capture(std::move(c)), steady_now(std::move(steady)) {}

ReportValues DirectState::report_values() const {
  // Values are matched by position, and several neighbours share a type, so a changed order could
  // still compile and mix them up.
  return {error, refused, sent, signed_in, launcher_active, verified, in_game, armed, enabled, consent};
}

// Paths are relative to the API prefix, so "/logout" becomes the server address plus
// "/api/launcher/v1/logout". An error means that no reply came; judging the HTTP status is left to
// the caller.
Result<TransportReply> service_request(DirectState& s, std::string_view method, std::string_view path,
                                       std::string body, std::optional<std::string> content_type,
                                       std::chrono::seconds timeout) {
  TransportRequest r;
  r.url = s.server + std::string(kApiPrefix) + std::string(path);
  r.method = std::string(method);
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.token = s.token;
  r.timeout = timeout;
  auto reply = s.transport->request(r);
  if (!reply) return Error("couldn't reach Ostrel's server: " + reply.error().to_string());
  return reply;
}

// Returns false only when the service refuses the token with 401 or 403, which tells the caller to
// forget the stored one. Other failures return true and keep the sign-in for the next pass.
bool direct_cycle(DirectState& s, std::uint64_t now_ms, bool launcher_active) {
  s.launcher_active = launcher_active;
  s.signed_in = s.token.has_value();
  if (launcher_active) {
    // The launcher's requests decide the capture now.
    s.armed = false;
    return true;
  }
  if (!s.token) {
    disarm_if_armed(s);
    return true;
  }
  // The error describes one pass and starts empty in each that gets this far. s.refused stays
  // until a later refusal replaces it or a logout clears it.
  s.error.reset();

  std::optional<Status> status;
  auto reply = service_request(s, "GET", kStatusPath, {}, std::nullopt, seconds(10));
  if (!reply) {
    s.error = reply.error().message();
  } else if (reply->status == 200) {
    auto read = read_status(reply->body);
    if (read)
      status = std::move(*read);
    else
      s.error = "Ostrel's server answered oddly: " + read.error().to_string();
  } else if (reply->status == 401 || reply->status == 403) {
    disarm_if_armed(s);
    s.token.reset();
    s.signed_in = false;
    s.enabled.reset();
    return false;
  } else if (reply->status == 404) {
    status = Status{};  // the service is off: false everywhere, no calls
  } else {
    s.error = answered_http(reply->status, reply->body);
  }

  // Without a readable status nothing says that voice is still wanted, so the capture is disarmed
  // and its held voice released. The optionals go back to unknown rather than false, which other
  // code tells apart.
  if (!status) {
    s.enabled.reset();
    s.consent.reset();
    s.verified = false;
    s.in_game = false;
    disarm_if_armed(s);
    return true;  // no report while `enabled` is unknown
  }

  s.enabled = status->enabled;
  s.consent = recorded_consent(*status);
  s.verified = status->verified;
  s.in_game = status->in_game;
  if (wants_voice(*status)) {
    // Each pass pushes the deadline forward, and arming again keeps the ring and the voice in it.
    // If passes stop coming, the capture runs out by itself kArmMs after the last one.
    s.capture->arm_until(now_ms + kArmMs);
    s.armed = true;
    CallHandlers handlers{
        [&s](const CutWindow& w) -> Result<CallCut> { return s.capture->cut(w.from_ms, w.to_ms); },
        [&s](std::int64_t started, std::string wav) { return upload_clip(s, started, std::move(wav)); },
    };
    // s.handled is passed along from pass to pass, so the record of calls already dealt with
    // outlives this one. Any error from here is set before send_report and so goes into this
    // pass's report.
    CallsOutcome out = handle_calls(status->calls, now_ms, s.handled, handlers);
    s.sent += out.sent;
    if (out.refused) s.refused = std::move(out.refused);
    if (out.error) s.error = std::move(out.error);
  } else {
    disarm_if_armed(s);
  }
  if (s.enabled == true) send_report(s);
  return true;
}

void send_logout(DirectState& s) {
  // The request needs the token, so it goes out before the reset. Its result is ignored: the local
  // sign-out goes through even when the service can't be reached.
  if (s.token) (void)service_request(s, "POST", "/logout", {}, std::nullopt, seconds(5));
  disarm_if_armed(s);
  s.token.reset();
  s.error.reset();
  s.refused.reset();
  s.sent = 0;
  s.signed_in = s.launcher_active = s.verified = s.in_game = s.armed = false;
  s.enabled.reset();
  s.consent.reset();
}

void run_direct_worker(StopFlag& stop, DirectState& state, const DirectWorkerDeps& deps, TokenStore& tokens) {
  while (!stop.raised()) {
    {
      // The lock is released before the pause, which leaves other threads a gap between passes to
      // read or change the state.
      std::lock_guard lk(state.lock);
      const std::uint64_t now = deps.now_ms();
      const bool active = deps.launcher_recently_active();
      if (!direct_cycle(state, now, active)) tokens.remove();  // the refused sign-in goes from the store too
    }
    deps.pause(stop);
  }
  std::lock_guard lk(state.lock);
  disarm_if_armed(state);
}

// The first match wins. The launcher comes first because a pass with it active returns early and
// leaves enabled, consent and the rest as an earlier pass set them. Comparing an optional with
// false matches only a known false, so an unknown value falls through.
std::string status_text(const DirectState& s) {
  std::string text;
  if (s.launcher_active)
    text = "The Tavro launcher is running, so it's sending your radio calls.";
  else if (!s.signed_in)
    text = "Not signed in. Choose Plugins, Tavro radio transcripts, Sign in to send my radio calls.";
  else if (s.enabled == false)
    text = "Signed in, but Ostrel isn't taking radio calls at the moment.";
  else if (s.consent == false)
    text = "Signed in, but your radio transcripts setting on the website is off, so nothing is kept or sent.";
  else if (!s.verified)
    text = "Signed in, but your Steam account isn't confirmed. Sign in again.";
  else if (s.armed)
    text = "On: you're on a Ostrel server, so your radio calls are being sent.";
  else if (s.enabled == true && s.consent == true)
    text = "On, and waiting: calls are only sent while you're on a Ostrel game server.";
  else
    text = "Signed in, and waiting to hear from Ostrel's server.";
  if (s.sent > 0) text += "\n\nRadio calls sent since TeamSpeak started: " + std::to_string(s.sent) + ".";
  if (s.error) text += "\n\nProblem: " + *s.error;
  if (s.refused) text += "\n\nTavro turned the last call away: " + *s.refused;
  return text;
}

}  // namespace tavro::radio
