/*
 * Turns one line of text into a change to a running FakeCommunity or a question about it.
 * run_control splits the line into words, picks a branch by the command and its number of words,
 * and calls the fake directly or through a helper. Failures come back as text that starts with
 * "error: ", and a line that fits no branch gets the last such reply. No state is kept here;
 * faults, bodies and recorded requests live in the fake.
 */
#include "tests/support/fake_service/control.h"
#include "tests/support/fake_service/installer_file.h"

#include <charconv>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/text/text.h"
#include "tests/support/fake_service/release_routes.h"

namespace tavro::test {

namespace {

// One received request as "requests" lists it.
struct RequestLine {
  std::string method;
  std::string route;
  std::string target;
  std::string authorization;
  std::string range;
  std::string body;
};
// The unnamed pointer only selects this overload by type. The names given here are the keys a test
// looks up in the reply.
constexpr auto json_fields(const RequestLine*) {
  using namespace json;
  return fields(required("method", &RequestLine::method), required("route", &RequestLine::route),
                required("target", &RequestLine::target), required("authorization", &RequestLine::authorization),
                required("range", &RequestLine::range), required("body", &RequestLine::body));
}

// The words are views into the line, so the line must outlive them. Runs of blanks count as one,
// and a carriage return counts as a blank, so a line ending in CR LF works too.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t\r");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

std::optional<int> count_of(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole word has to be a number: "12x" stops before its end, "-5" parses but is negative,
  // and a value too large for int sets ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string request_list(const FakeCommunity& fake, const std::vector<std::string_view>& w) {
  auto requests = w.size() == 2 ? fake.requests(w[1]) : fake.requests();
  std::vector<RequestLine> lines;
  for (const auto& r : requests) {
    // JSON strings must be UTF-8, so a binary body is listed as empty instead of making the whole
    // listing fail.
    lines.push_back({r.method, r.route, r.target, r.header("Authorization"), r.header("Range"),
                     text::is_utf8(r.body) ? r.body : std::string()});
  }
  auto text = json::to_compact(lines);
  if (!text) return "error: " + text.error().to_string();
  return *text;
}

// "job JSON": the JSON (blanks and all) is the next editor job.
std::string queue_job(FakeCommunity& fake, std::string_view json_text) {
  // Parsed only as a check; what gets queued is the sender's own text, trimmed at both ends.
  auto parsed = json::parse(json_text);
  if (!parsed) return "error: the job isn't JSON: " + parsed.error().to_string();
  fake.queue_eden_job(std::string(text::trim(json_text)));
  return "ok";
}

// "update-request T V": the server list's "update_request".
std::string ask_for_update(FakeCommunity& fake, std::string_view time, std::string_view version) {
  // With exceptions off, broken JSON gives a discarded value that isn't an object, so the next
  // check covers both cases. The ordered type keeps the other keys in their places.
  auto servers = nlohmann::ordered_json::parse(fake.body("/servers"), nullptr, false);
  if (!servers.is_object()) return "error: the server list isn't a JSON object";
  servers["update_request"] = {{"version", version}, {"requested_at", time}};
  fake.set_body("/servers", servers.dump());
  return "ok";
}

}  // namespace

std::optional<Fault> scripted_fault(std::string_view kind, int n) {
  // A negative count would turn into a huge size in the cast for "stall".
  if (n < 0) return std::nullopt;
  if (kind == "delay") return Fault::delayed(std::chrono::milliseconds(n));
  if (kind == "fail") return Fault::reply(n, R"({"error":"scripted failure"})");
  if (kind == "stall") return Fault::stalled(static_cast<std::size_t>(n));
  return std::nullopt;
}

std::string run_control(FakeCommunity& fake, std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return "error: empty command";
  const std::string_view cmd = w[0];
  // The word count matters: a "stall" with a pace has four words and falls through to the next
  // branch.
  if ((cmd == "fail" || cmd == "delay" || cmd == "stall") && w.size() == 3) {
    auto n = count_of(w[2]);
    auto fault = n ? scripted_fault(cmd, *n) : std::nullopt;
    if (!fault) return "error: " + std::string(w[2]) + " isn't a number";
    fake.fault(w[1], std::move(*fault));
    return "ok";
  }
  if (cmd == "stall" && w.size() == 4) {
    auto n = count_of(w[2]);
    auto pace = count_of(w[3]);
    // Both numbers are tested for presence before the pace is read.
    if (!n || !pace || *pace == 0) return "error: a stall wants a number of bytes and a pace above 0";
    Fault fault = Fault::stalled(static_cast<std::size_t>(*n));
    fault.pace = static_cast<std::size_t>(*pace);
    fake.fault(w[1], std::move(fault));
    return "ok";
  }
  if (w.size() == 2 && cmd == "hang-up") {
    fake.fault(w[1], Fault::hung_up());
    return "ok";
  }
  if (w.size() == 2 && cmd == "corrupt") {
    fake.fault(w[1], Fault::corrupted());
    return "ok";
  }
  if (w.size() == 1 && cmd == "clear") {
    fake.clear_faults();
    return "ok";
  }
  if (w.size() == 1 && cmd == "release") {
    fake.release();
    return "ok";
  }
  if (w.size() == 1 && cmd == "shift-digests") {
    fake.shift_session_digests();
    return "ok";
  }
  if (w.size() == 1 && cmd == "revoke") {
    fake.revoke_tokens();
    return "ok";
  }
  if (w.size() == 2 && cmd == "launcher-release") {
    serve_release(fake, appimage_release(std::string(w[1])));
    return "ok";
  }
  if (w.size() == 3 && cmd == "update-request") return ask_for_update(fake, w[1], w[2]);
  if (cmd == "requests" && w.size() <= 2) return request_list(fake, w);
  if (cmd == "count" && w.size() == 2) return std::to_string(fake.count(w[1]));
  if (cmd == "installer" && w.size() == 3) {
    auto size = count_of(w[2]);
    if (!size) return "error: " + std::string(w[2]) + " isn't a number";
    // Passes on the helper's own reply, which is the digest when it succeeds, instead of "ok".
    return serve_installer(fake, w[1], static_cast<std::size_t>(*size));
  }
  // Cuts the JSON from the raw line, not from the words, so blanks inside its strings survive. The
  // first "job" in the line is the command itself, as nothing but blanks can come before it.
  if (cmd == "job" && w.size() >= 2) return queue_job(fake, line.substr(line.find("job") + 3));
  return "error: unknown command: " + std::string(line);
}

}  // namespace tavro::test
