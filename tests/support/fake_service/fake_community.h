// A scriptable stand-in for a community service, for tests and the demo.
//
// It listens on 127.0.0.1 (a system-chosen port unless one is given) from
// construction until destruction, on threads of its own, and answers every
// endpoint the launcher and the radio plugin use under "/api/launcher/v1".
// All methods are thread-safe.
//
// Routes. The scripting API names a request by its *route*: the path below
// "/api/launcher/v1" for API requests ("/servers", "/mods/3/files/addons/a.pbo"),
// the full path for anything else (release files such as "/releases/x.AppImage").
// Path segments are percent-decoded one by one, so "/sessions/1/missions/a%2Fb.pbo"
// names the mission file "a/b.pbo" and its route is "/sessions/1/missions/a/b.pbo".
// A route pattern ending in "*" matches every route that starts with the rest
// ("/mods/3/files/*").
//
// What it answers by itself (API routes need "Authorization: Bearer <token>"
// with a token from add_token() or a sign-in, else 401, except /info and /auth/*):
//   GET  /info, /servers, /sessions, /me, /teamspeak, /teamspeak/online, /radio
//        the document set with set_body() (defaults: an enabled "Fake Community",
//        no servers, no sessions, player #1 "Player One", linking available, no
//        one online, radio off)
//   GET  /auth/sso?redirect_uri=&code_challenge=&code_challenge_method=S256&state=
//        [&scope=radio]: approves at once, 302 to redirect_uri?code=...&state=...;
//        only a loopback http redirect (127.0.0.1, localhost, [::1]) is accepted
//   POST /auth/token {"code","code_verifier"}: 200 {"token","expires_at","player"
//        [,"scope"]} when base64url(SHA-256(verifier)) equals the code's challenge;
//        400 {"error"} otherwise. A code works once, right or wrong.
//   POST /logout: revokes the token it carries; 204
//   GET/POST /me/getting-started: the document; a POST {"checks":{...}} first
//        marks the checklist's items whose "key" is a check that came true as done
//   PUT  /me/steam, POST /logs, /eden/result, /review/report: 204 (the body is
//        kept in the recorded request)
//   POST /radio/clips/{ms}: 204 for a clip as the radio writers send it (ms a
//        signed decimal, "Content-Type: audio/wav", a 16 kHz mono 16-bit WAV
//        file with consistent sizes); 415 for another content type, 400 else
//   POST /radio/report: 204 for the report record ("application/json", an
//        object of exactly armed, available, error (string or null),
//        notice_seen, os (string), plugin_connected and sent (unsigned)); 415
//        for another content type, 400 else
//   PUT  /radio/consent {"enabled"}: sets "consent" of the /radio document; 204
//   POST /review/checks: the document (default {"checks":[]})
//   POST /teamspeak/link {"clid"}: 204 when that clid is in /teamspeak/online,
//        else 400; POST /teamspeak/link/confirm {"code"}: with kTeamSpeakCode
//        links that client and answers the new /teamspeak document, else 400;
//        DELETE /teamspeak/link: unlinks; 204
//   POST /eden/poll: the next job of queue_eden_job() (200), or 204 once the
//        poll has been held for the poll hold time with no job
//   GET  /mods/{id}/manifest and /mods/{id}/files/{path} for mods of add_mod();
//        files served with serve_file() on any route (missions, release files)
//   Files honour "Range: bytes=a-" and "bytes=a-b": 206 with Content-Range,
//        416 (Content-Range: bytes */size) when the start is past the end, 200
//        with the whole file without a Range header. (A Range header that
//        httplib cannot parse gets its 416 before the fake sees the request.)
//   Anything else: 404 {"error": ...}.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavro::test {

inline constexpr std::string_view kApiPrefix = "/api/launcher/v1";
// The code that POST /teamspeak/link/confirm accepts.
inline constexpr std::string_view kTeamSpeakCode = "424242";

// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Every regular file below `dir`, keyed by its path with "/" between levels:
// the `files` of a ServedMod served from a folder.
Result<std::map<std::string, std::string>> read_files(const std::filesystem::path& dir);

// What to do to the requests of one route instead of (or on top of) the
// normal answer. Combine members freely; the static makers cover the usual
// cases. While a fault applies, a scripted status skips the token check.
struct Fault {
  // Non-zero: answer with this status and body instead of the normal reply.
  // An empty body is sent without a Content-Type.
  int status = 0;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // more headers of that reply ("Location")
  // Wait this long before answering at all; release() and the end of the
  // server cut it short.
  std::chrono::milliseconds delay{0};
  // Send the status line, the headers (with the full Content-Length) and this
  // many body bytes, then close the connection.
  std::optional<std::size_t> truncate_at;
  // Send the headers and this many body bytes, then send nothing until
  // release() or `stall_for` has passed; the rest follows afterwards. The end
  // of the server closes the connection instead.
  std::optional<std::size_t> stall_at;
  std::chrono::milliseconds stall_for = std::chrono::hours(1);
  // Non-zero: send the body at about this many bytes a second, a tenth of
  // it every 100 ms (a slow link whose rate a reader can watch). A release
  // doesn't end it; the end of the server does.
  std::size_t pace = 0;
  // Files only: answer 200 with the whole file whatever the Range header says.
  bool ignore_range = false;
  // Send the normal reply with every body byte inverted: the same size, other
  // content (a file whose digest no longer matches its manifest).
  bool corrupt = false;
  // Send the normal reply's body in chunks, without a Content-Length.
  bool unknown_length = false;
  // Answer (status 200, or `status` when set) with a body of this many bytes
  // made as it is sent and never held whole: the opening of a JSON object,
  // then one long string. No Content-Length is sent, so a reader learns the
  // size only by reading.
  std::optional<std::uint64_t> generated_bytes;
  // Send the reply with white space before its last byte, so that its body
  // is this many bytes long, its length announced (a record larger than any
  // the service would send that still reads the same). The spaces are made
  // as they are sent, never held whole.
  std::optional<std::uint64_t> padded_to;
  // Send the normal reply's body in chunks under this Transfer-Encoding too,
  // without a Content-Length: "gzip" compresses the body, so a reader that
  // decodes it gets the normal reply; any other name only labels the bytes.
  std::string transfer_coding;
  // Close the connection at once without a reply, as a community whose
  // server is out of reach does, while other routes still answer.
  bool hang_up = false;
  // How many requests it applies to; -1 means every one from now on.
  int times = -1;

  static Fault reply(int status, std::string body = {}, std::string content_type = "application/json");
  static Fault text(int status, std::string body);
  static Fault truncated(std::size_t bytes_sent);
  static Fault stalled(std::size_t after_bytes = 0);
  static Fault delayed(std::chrono::milliseconds by);
  static Fault no_range();
  static Fault corrupted();
  static Fault chunked();
  static Fault generated(std::uint64_t bytes, int status = 0);
  static Fault transfer_encoded(std::string coding);
  static Fault hung_up();
  // The same fault for the next request only / the next n requests.
  Fault once() const;
  Fault first(int n) const;
};

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string route;   // see "Routes" above
  std::string target;  // the request target exactly as sent (path and query, still encoded)
  std::multimap<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, by name
  std::string body;

  // The first value of a header (name compared without case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// A mod as add_mod() serves it: its manifest is built from the files with
// their real sizes and SHA-256.
struct ServedMod {
  std::int64_t id = 0;
  std::string name;
  std::string folder;
  std::string version = "1.0.0";
  std::map<std::string, std::string> files;  // path ("/" between levels) -> content
};

class FakeCommunity {
 public:
  // Whether requests are answered as soon as it listens, or only once open()
  // is called: a program that sets it up after it listens (content, faults,
  // tokens) holds what comes meanwhile, instead of answering it unset.
  enum class Answers { at_once, once_open };

  // Listens on 127.0.0.1 at `port` (0: a port the system chooses); port()
  // is 0 when it could not listen there.
  explicit FakeCommunity(std::uint16_t port = 0, Answers answers = Answers::at_once);
  ~FakeCommunity();  // releases every held request, stops, joins
  FakeCommunity(const FakeCommunity&) = delete;
  FakeCommunity& operator=(const FakeCommunity&) = delete;

  // Answers the requests held until now and every one from now on.
  void open();

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", the community address
  std::string api_url() const;   // base_url() + "/api/launcher/v1"

  // ---- content
  // The body `route` answers with status 200: the documents of the read
  // endpoints above, or any other route, which then answers every method with it.
  void set_body(std::string_view route, std::string body, std::string content_type = "application/json");
  std::string body(std::string_view route) const;  // "" when none is set
  // Serves `bytes` at `route` for GET (ranges honoured). A route pattern
  // ending in "*" serves them at every route it matches that has no file of
  // its own (of two patterns, the longer): a community of endless names.
  void serve_file(std::string_view route, std::string bytes,
                  std::string content_type = "application/octet-stream");
  // Serves the mod's manifest and files; returns the manifest JSON.
  std::string add_mod(const ServedMod& mod);
  // From now on every GET /sessions lists each mission with a SHA-256 of its
  // own for that call, never the same twice and never the file's: a
  // community whose listing changes on every call.
  void shift_session_digests();
  // How long POST /eden/poll waits for a job before it answers 204 (default 20 s).
  void set_eden_poll_hold(std::chrono::milliseconds hold);
  void queue_eden_job(std::string job_json);

  // ---- tokens
  // Accepts `token` as a bearer token (a new random one when empty); returns it.
  std::string add_token(std::string token = {});
  void revoke_tokens();

  // ---- faults
  // When several faults match a request, the one added last applies.
  void fault(std::string_view route_pattern, Fault fault);
  void clear_faults();
  // Ends the delays and stalls of every request received so far (also a
  // stall that only begins later in its body) and a held /eden/poll.
  void release();

  // ---- what came in (since the start or clear_requests(); the request
  // list keeps the last 10000)
  std::size_t count(std::string_view route_pattern) const;
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view route_pattern) const;
  std::optional<RecordedRequest> last(std::string_view route_pattern) const;
  void clear_requests();
  // The most requests a Fault::delay held at one time, since the start.
  std::size_t most_delayed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::test
