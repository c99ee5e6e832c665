/*
 * Signs the player in through the browser and ends with a token or a message for the player. A
 * fresh verifier and state are made first, then the local listener is opened, because its port is
 * part of the redirect address in the sign-in URL. The browser is given only the verifier's hash.
 * When it comes back with the matching state and a code, the code and the verifier itself are
 * posted to the server for the token. A failure at any step ends the attempt, and nothing is kept
 * here for the next one.
 */
#include "radio_plugin/src/signin.h"

#include "common/json/record.h"
#include "common/json/value.h"
#include "common/text/encoding.h"
#include "common/text/text.h"
#include "radio_plugin/src/first_lines.h"

namespace tavro::radio {

namespace {

constexpr std::size_t kRequestLineLimit = 8192;
// These texts go to the caller and into the browser page, where a full stop and more text follow,
// so they carry no full stop of their own.
constexpr std::string_view kCodeMissing = "the sign-in came back without a code";
constexpr std::string_view kOtherAttempt = "this sign-in was for another attempt; start again from TeamSpeak";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Enough for text between tags only: quotes pass unchanged, so the result must not be put in an
// attribute. The callback's error text comes from the request and reaches the page through here.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Connections to the listener read at once; when more wait, one picked at
// random makes room.
constexpr std::size_t kWaitingRequests = 16;

// Answers one request line: the result when it ends the wait, none when the
// wait goes on.
std::optional<CallbackResult> answer(FirstLine& request, std::string_view state, const SignInDeps& deps) {
  Connection& c = *request.connection;
  c.set_idle_timeout(deps.read_timeout);  // the answer is small; a peer that won't take it isn't waited for
  const CallbackResult result = read_callback_request(text::trim(request.line), state);
  switch (result.kind) {
    // The outcome of writing the page is ignored: the code is already in hand, so a browser that
    // closed its tab doesn't spoil the sign-in.
    case CallbackResult::Kind::with_code:
      (void)c.write_all(sign_in_page(true,
                                     "You can close this tab and go back to TeamSpeak. Your radio calls are sent while "
                                     "you're on a Ostrel game server and your radio transcripts setting on the website "
                                     "is on."));
      return result;
    case CallbackResult::Kind::with_error:
      (void)c.write_all(sign_in_page(false, result.text + ". You can close this tab and try again from TeamSpeak."));
      return result;
    // Some other request, such as a browser asking for "/favicon.ico", gets a 404 and leaves the
    // wait running.
    case CallbackResult::Kind::not_callback:
      (void)c.write_all(not_found_answer());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The length given is in bytes, not characters: 32 bytes become 43 characters, 16 become 22.
Result<std::string> url_safe_random(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return Error("no randomness: " + bytes.error().to_string());
  return text::base64url_encode(*bytes);
}

Result<PkcePair> pkce_pair() {
  TAVRO_TRY(std::string verifier, url_safe_random(32));
  // The hash is taken over the verifier's text, not the random bytes behind it, since that text is
  // what the server receives later. It must be computed before the verifier is moved away below.
  std::string challenge = text::base64url_encode(sha256(verifier));
  return PkcePair{std::move(verifier), std::move(challenge)};
}

std::string sign_in_url(std::string_view server, std::string_view challenge, std::string_view redirect_uri,
                        std::string_view state) {
  // The server goes in as it stands and must have no trailing "/". The redirect address is encoded
  // whole, so its ":" and "/" become "%3A" and "%2F" and it stays one query value.
  return std::string(server) + "/api/launcher/v1/auth/sso?scope=radio&code_challenge_method=S256&code_challenge=" +
         encode_query_value(challenge) + "&redirect_uri=" + encode_query_value(redirect_uri) +
         "&state=" + encode_query_value(state);
}

std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte from 0x80 up would be negative where char is signed and would index
  // outside the digit table.
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string decode_query_value(std::string_view text) {
  std::string bytes;
  // Each escape is decoded once: "%2541" gives "%41", not "A", because the index skips the digits
  // just used. An escape cut short, such as "%4" at the end, is copied as it is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Converted only once all bytes are together, since one UTF-8 character may be spread over
  // several escapes.
  return text::utf8_lossy(bytes);
}

CallbackResult read_callback_request(std::string_view line, std::string_view state) {
  using K = CallbackResult::Kind;
  // An empty result means "not a callback", which keeps the wait going; from the "/callback?"
  // prefix on, the outcome is a code or an error, and both end it.
  if (!line.starts_with("GET ")) return {};
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));
  constexpr std::string_view kPrefix = "/callback?";
  if (target.size() < kPrefix.size() || !target.starts_with(kPrefix)) return {};

  std::optional<std::string> got_state, error, code;
  std::string_view query = target.substr(kPrefix.size());
  // Splitting comes before decoding, so an encoded "&" or "=" inside a value doesn't divide it.
  // When a key is repeated the last one counts, and a piece without "=" has an empty value.
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "state") got_state = decode_query_value(value);
    else if (key == "error") error = decode_query_value(value);
    else if (key == "code") code = decode_query_value(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The state is judged first, so neither a code nor an error from another attempt is used; a
  // missing state counts as a wrong one. After that an error outweighs a code sent along with it.
  if (!got_state || *got_state != state) return {K::with_error, std::string(kOtherAttempt)};
  if (error) return {K::with_error, *error};
  if (code && !code->empty()) return {K::with_code, *code};
  return {K::with_error, std::string(kCodeMissing)};
}

std::string sign_in_page(bool success, std::string_view message) {
  const std::string title = success ? "Signed in" : "Sign-in failed";
  const std::string body = "<!doctype html><meta charset=utf-8><title>" + title +
                           "</title><body style=\"font:16px system-ui,sans-serif;max-width:32rem;margin:4rem auto;"
                           "padding:0 1rem\"><h1 style=\"font-size:1.4rem\">" +
                           title + "</h1><p>" + html_escape(message) + "</p></body>";
  // The length counts bytes, so it is taken from the finished body, after escaping. A failed
  // sign-in is also sent with status 200: the page itself tells the outcome.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

std::string not_found_answer() { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; }

Result<std::string> exchange_code(ServiceTransport& transport, std::string_view server, std::string_view code,
                                  std::string_view verifier) {
  json::Out body = json::Out::object();
  body["code"] = text::utf8_lossy(code);
  body["code_verifier"] = std::string(verifier);
  TransportRequest r;
  r.url = std::string(server) + "/api/launcher/v1/auth/token";
  r.method = "POST";
  r.body = json::dump_compact(body).value_or(std::string());
  r.content_type = "application/json";
  r.timeout = std::chrono::seconds(20);
  auto reply = transport.request(r);
  if (!reply) return Error("couldn't reach Ostrel's server: " + reply.error().to_string());

  auto parsed = json::parse(reply->body);
  // A reply that isn't JSON is treated as one without members, so an HTML error page with status
  // 502 is reported as "HTTP 502: no reason given".
  const json::Value answer = parsed ? std::move(*parsed) : json::Value();
  auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  if (reply->status != 200) {
    const std::string reason = string_member("error").value_or("no reason given");
    return Error("Ostrel's server refused the sign-in (HTTP " + std::to_string(reply->status) + ": " + reason + ")");
  }
  // A missing scope compares unequal too, so a token is accepted only when the server says
  // outright that it is for radio calls.
  if (string_member("scope") != "radio") return Error("Ostrel's server gave a token for something other than radio calls");
  auto token = string_member("token");
  if (!token || token->empty()) return Error("Ostrel's server sent no token");
  return *token;
}

Result<CallbackListener> open_callback_listener() {
  ListenStep failed = ListenStep::bind;
  // Port 0 lets the system choose a free port; the redirect address is therefore built afterwards
  // from the port really bound.
  auto listener = TcpListener::bind_loopback(0, nullptr, &failed);
  if (!listener) {
    if (failed == ListenStep::bind) return Error("couldn't open a local port: " + listener.error().to_string());
    return Error(listener.error().to_string());  // the system's text alone
  }
  std::string uri = "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/callback";
  return CallbackListener{std::move(*listener), std::move(uri)};
}

Result<std::string> await_callback(TcpListener& listener, std::string_view state, const SignInDeps& deps) {
  // Fixed once before the loop, so requests that aren't callbacks can't extend the wait.
  const auto deadline = deps.steady_now() + deps.limit;
  // Every connection is read at once, each against its own time for its
  // request line, so no peer holds up the browser, the limit or the stop
  // flag, which are looked at every `poll` whatever peers do.
  FirstLineRules rules;
  rules.limit = kRequestLineLimit;
  rules.room = kWaitingRequests;
  rules.line_time = deps.read_timeout;
  rules.now = deps.steady_now;
  FirstLines requests(listener, std::move(rules));
  for (;;) {
    // The message names the default limit of 600 seconds and doesn't follow a different `limit`.
    if (deps.steady_now() >= deadline) return Error("the sign-in wasn't finished within 10 minutes");
    if (deps.stop.raised()) return Error("TeamSpeak is closing");
    auto request = requests.next(deps.poll);
    // Two layers: a failure here is the listener's own and ends the sign-in, while an empty
    // success only means no request line is ready yet.
    if (!request) return Error("the local sign-in port failed: " + request.error().to_string());
    if (!*request) continue;
    auto result = answer(**request, state, deps);
    if (!result) continue;
    if (result->kind == CallbackResult::Kind::with_code) return result->text;
    return Error(result->text);
  }
}

Result<std::string> run_sign_in(const SignInDeps& deps) {
  TAVRO_TRY(PkcePair pkce, pkce_pair());
  TAVRO_TRY(std::string state, url_safe_random(16));
  TAVRO_TRY(CallbackListener callback, open_callback_listener());
  const std::string url = sign_in_url(deps.server, pkce.challenge, callback.redirect_uri, state);
  TAVRO_CHECK(deps.open_browser(url));
  // `callback` owns the listener and stays in scope here, so the port remains open for as long as
  // the browser may return to it.
  TAVRO_TRY(std::string code, await_callback(*callback.listener, state, deps));
  return exchange_code(deps.transport, deps.server, code, pkce.verifier);
}

}  // namespace tavro::radio
