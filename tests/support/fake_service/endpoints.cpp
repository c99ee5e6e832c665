// The fake's endpoints that do more than answer a stored body: the PKCE
// sign-in, sign-out, the getting-started report, TeamSpeak linking, the
// radio consent and the long poll for editor jobs.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/json/value.h"
#include "common/text/encoding.h"
#include "tests/support/fake_service/fake_impl.h"

namespace tavro::test {

namespace {

// The request body as a JSON object; none when it is not one.
std::optional<json::Value> body_object(const Incoming& in) {
  // Text that isn't JSON and JSON of another kind, such as an array, give the same empty result,
  // so callers answer both with one 400.
  auto v = json::parse(in.body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The member `key` when the object holds it exactly once.
const json::Value* only_member(const json::Value& obj, std::string_view key) {
  // A repeated key counts as missing: {"code":"a","code":"b"} gives null for "code", so no
  // endpoint has to choose between the two values.
  const auto& members = obj.as_object();
  auto n = std::count_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
  return n == 1 ? obj.find(key) : nullptr;
}

// A missing, repeated or wrongly typed member all come back as none.
std::optional<std::string> string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = only_member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The parser keeps sign and magnitude apart, so the value is checked against the signed range
// before it is converted.
std::optional<std::int64_t> integer_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = only_member(obj, key);
  if (!v || !v->is_integer() || v->as_integer().overflow) return std::nullopt;
  const json::Integer& i = v->as_integer();
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  if (i.magnitude > static_cast<std::uint64_t>(INT64_MAX) + (i.negative ? 1 : 0)) return std::nullopt;
  // The subtraction is done unsigned, where it wraps by definition; negating a signed value would
  // overflow for the smallest integer. For -5 it gives 2^64 - 5, which converts to -5.
  return i.negative ? static_cast<std::int64_t>(0 - i.magnitude) : static_cast<std::int64_t>(i.magnitude);
}

// An empty string passes, so the caller checks the length as well. The padding sign "=" is not
// accepted.
bool is_base64url(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool is_code_verifier(std::string_view s) {
  return s.size() >= 43 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
         });
}

// Only an http address on this computer may receive a sign-in code: the
// fake never sends a code anywhere else.
bool is_loopback_redirect(std::string_view uri) {
  constexpr std::string_view scheme = "http://";
  if (!uri.starts_with(scheme) || uri.find('#') != std::string_view::npos) return false;
  uri.remove_prefix(scheme.size());
  std::string_view authority = uri.substr(0, uri.find_first_of("/?"));
  // What stands before an "@" is user information and the real host follows it, so such an address
  // is refused outright.
  if (authority.find('@') != std::string_view::npos) return false;
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return false;
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  // Compared as a whole, so a longer name that merely begins with "localhost" doesn't match.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Title and message go into the HTML unescaped, so callers must pass text without markup
// characters; here they are all literals.
Reply page(int status, std::string_view title, std::string_view message) {
  std::string html = "<!doctype html><meta charset=utf-8><title>Fake Community</title><h1>";
  html += title;
  html += "</h1><p>";
  html += message;
  html += "</p>";
  return Reply::with_body(status, std::move(html), "text/html; charset=utf-8");
}

}  // namespace

// update_document changes only routes that already have a body, so these defaults let the
// TeamSpeak and radio changes work without any setup. The list of online clients starts empty, so
// teamspeak_send_code refuses every clid until a test stores some.
void FakeCommunity::Impl::set_default_documents() {
  set_document("/info",
               R"({"name":"Fake Community","enabled":true,"api_version":1,"tavro_version":"fake",)"
               R"("launcher":null,"sso_label":null})");
  set_document("/servers", R"({"community":"Fake Community","servers":[]})");
  set_document("/sessions", R"({"timezone":"UTC","sessions":[]})");
  set_document("/me", R"({"id":1,"name":"Player One","avatar":null})");
  set_document("/me/getting-started", R"({"checklist":null,"training_server_id":null})");
  set_document("/teamspeak", R"({"available":true,"link":null})");
  set_document("/teamspeak/online", "[]");
  set_document("/radio", R"({"enabled":false,"consent":false,"verified":false,"in_game":false,"calls":[]})");
  set_document("/review/checks", R"({"checks":[]})");
}

// Tries the special endpoints in order and takes the first that answers. None means that no
// special endpoint wants the request, which is how a plain GET of "/me" gets through.
std::optional<Reply> FakeCommunity::Impl::endpoint(const Incoming& in) {
  const std::string& m = in.method;
  const std::string& r = in.route;
  if (auto radio = radio_endpoint(in)) return radio;
  if (r == "/auth/sso" && m == "GET") return sign_in_page(in);
  if (r == "/auth/token" && m == "POST") return token_exchange(in);
  if (r == "/logout" && m == "POST") {
    std::lock_guard lk(mu);
    // Signs out just the token that made this request; others stay valid.
    tokens.erase(in.bearer);
    return Reply::empty(204);
  }
  if (r == "/sessions" && m == "GET") {
    bool shifting;
    {
      // The flag is copied in a scope of its own because sessions_with_new_digests locks the same
      // mutex.
      std::lock_guard lk(mu);
      shifting = shifting_digests;
    }
    if (shifting) return sessions_with_new_digests();
  }
  if (r == "/me/getting-started" && m == "POST") return getting_started_report(in);
  if (r == "/teamspeak/link" && m == "POST") return teamspeak_send_code(in);
  if (r == "/teamspeak/link/confirm" && m == "POST") return teamspeak_confirm(in);
  if (r == "/teamspeak/link" && m == "DELETE") return teamspeak_unlink();
  if (r == "/radio/consent" && m == "PUT") return radio_consent(in);
  if (auto editor = editor_endpoint(in)) return editor;
  // Accepted and answered with 204; nothing else is done with them here.
  const bool taken = (r == "/me/steam" && m == "PUT") ||
                     (m == "POST" && r == "/logs");
  if (taken) return Reply::empty(204);
  return std::nullopt;
}

Reply FakeCommunity::Impl::sign_in_page(const Incoming& in) {
  const auto redirect = in.param("redirect_uri");
  const auto challenge = in.param("code_challenge");
  const auto state = in.param("state");
  // Checked before anything else, and every refusal is a page rather than a redirect, so the
  // browser is sent only to an address that has passed.
  if (!redirect || !is_loopback_redirect(*redirect))
    return page(400, "Sign-in failed", "The sign-in must come back to an http address on this computer.");
  // A missing parameter is an empty optional, which is unequal to the string, so it is refused
  // too.
  if (in.param("code_challenge_method") != "S256")
    return page(400, "Sign-in failed", "The sign-in needs code_challenge_method=S256.");
  // A SHA-256 digest has 32 bytes, or 256 bits; at six bits a character that makes 43 without
  // padding.
  if (!challenge || challenge->size() != 43 || !is_base64url(*challenge))
    return page(400, "Sign-in failed", "The code challenge must be 43 characters of base64url.");
  if (!state || state->empty()) return page(400, "Sign-in failed", "The sign-in has no state.");

  const std::string code = text::base64url_encode(text::random_bytes(24));
  {
    // The code is stored with its challenge before the reply is built, so the launcher can't come
    // back with a code that isn't known yet.
    std::lock_guard lk(mu);
    sign_ins[code] = PendingSignIn{*challenge, in.param("scope")};
  }
  Reply r = page(302, "Signed in", "Going back to the launcher.");
  // A redirect that already has a query is extended: "/cb" becomes "/cb?code=..." and "/cb?x=1"
  // becomes "/cb?x=1&code=...". The state goes back as received, for the launcher to match with
  // its own request.
  r.headers.emplace_back("Location", *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") +
                                         "code=" + query_encode(code) + "&state=" + query_encode(*state));
  return r;
}

Reply FakeCommunity::Impl::token_exchange(const Incoming& in) {
  auto body = body_object(in);
  std::optional<std::string> code = body ? string_member(*body, "code") : std::nullopt;
  std::optional<std::string> verifier = body ? string_member(*body, "code_verifier") : std::nullopt;
  // Refused before the code is looked up, so a request lacking either string doesn't use the code
  // up.
  if (!code || !verifier) return Reply::error(400, "the request needs the strings code and code_verifier");

  std::optional<PendingSignIn> pending;
  {
    // Finding and erasing happen under one lock, so of two exchanges with the same code only one
    // can get the pending sign-in.
    std::lock_guard lk(mu);
    if (auto it = sign_ins.find(*code); it != sign_ins.end()) {
      pending = it->second;
      sign_ins.erase(it);  // a code is good for one attempt, right or wrong
    }
  }
  if (!pending) return Reply::error(400, "unknown or already used sign-in code");
  if (!is_code_verifier(*verifier)) return Reply::error(400, "the code verifier is malformed");
  // This is the S256 rule: the base64url form of the verifier's SHA-256 must equal the challenge
  // given when the sign-in began.
  if (text::base64url_encode(sha256_raw(*verifier)) != pending->challenge)
    return Reply::error(400, "the code verifier doesn't match the code challenge");

  Doc reply;
  reply["token"] = text::base64url_encode(text::random_bytes(24));
  // Seconds since the epoch, 30 days or 2592000 seconds ahead. The token set stores no time, so
  // this value is only reported.
  reply["expires_at"] = std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + std::chrono::hours(24 * 30)).time_since_epoch())
                            .count();
  // Takes the player from the current "/me" body, so a test that replaced it sees its own player
  // here; a body that isn't JSON gives null.
  Doc player = Doc::parse(document("/me"), nullptr, false);
  reply["player"] = player.is_discarded() ? Doc() : std::move(player);
  if (pending->scope) reply["scope"] = *pending->scope;
  {
    std::lock_guard lk(mu);
    // The token is registered before the reply leaves, so the launcher's next request can already
    // use it.
    tokens.insert(reply["token"].get<std::string>());
  }
  return Reply::json(200, dump(reply));
}

// Reads, changes and writes a stored body under one lock, so two changes can't overwrite each
// other. `change` runs with mu held and must not call anything that locks it. When the route has
// no body, the body isn't JSON or `change` returns false, the result is none and the stored text
// stays as it was.
std::optional<std::string> FakeCommunity::Impl::update_document(const std::string& route,
                                                               const std::function<bool(Doc&)>& change) {
  std::lock_guard lk(mu);
  auto it = bodies.find(route);
  if (it == bodies.end()) return std::nullopt;
  Doc doc = Doc::parse(it->second.body, nullptr, false);
  if (doc.is_discarded() || !change(doc)) return std::nullopt;
  it->second.body = dump(doc);
  return it->second.body;
}

Reply FakeCommunity::Impl::sessions_with_new_digests() {
  std::uint64_t call;
  {
    std::lock_guard lk(mu);
    // The number is copied out under the lock, so simultaneous listings each get their own.
    call = ++digests_given;
  }
  // Works on a parsed copy; the stored "/sessions" body keeps its digests.
  Doc doc = Doc::parse(document("/sessions"), nullptr, false);
  if (doc.is_object() && doc.contains("sessions") && doc["sessions"].is_array()) {
    for (Doc& session : doc["sessions"]) {
      if (!session.is_object() || !session.contains("missions") || !session["missions"].is_array()) continue;
      for (Doc& mission : session["missions"]) {
        // The digest is made from the call number and the file name, not the file: the first
        // listing hashes "listing 1 of a.pbo", the second "listing 2 of a.pbo". It therefore
        // changes with every listing.
        if (mission.is_object() && mission.contains("sha256"))
          mission["sha256"] = sha256_hex("listing " + std::to_string(call) + " of " + mission.value("filename", ""));
      }
    }
  }
  return Reply::json(200, doc.is_discarded() ? document("/sessions") : dump(doc));
}

Reply FakeCommunity::Impl::getting_started_report(const Incoming& in) {
  auto body = body_object(in);
  const json::Value* checks = body ? only_member(*body, "checks") : nullptr;
  if (!checks || !checks->is_object()) return Reply::error(400, "the report needs the object checks");
  auto updated = update_document(in.route, [&](Doc& doc) {
    // Without a checklist there is nothing to tick, yet returning true still makes the report
    // succeed with the current document.
    if (!doc.is_object() || !doc.contains("checklist") || !doc["checklist"].is_object()) return true;
    Doc& items = doc["checklist"]["items"];
    if (!items.is_array()) return true;
    for (Doc& item : items) {
      if (!item.is_object() || !item.contains("key") || !item["key"].is_string()) continue;
      // Only a check that is true has an effect. A false or absent one leaves the item alone, so a
      // later report can't undo a finished step.
      const json::Value* check = checks->find(item["key"].get<std::string>());
      if (check && check->is_bool() && check->as_bool()) item["done"] = true;
    }
    return true;
  });
  return Reply::json(200, updated ? *updated : document(in.route));
}

Reply FakeCommunity::Impl::teamspeak_send_code(const Incoming& in) {
  auto body = body_object(in);
  auto clid = body ? integer_member(*body, "clid") : std::nullopt;
  if (!clid) return Reply::error(400, "the request needs the integer clid");
  // Read before the lock below is taken; only a client in this list can be sent a code.
  Doc online = Doc::parse(document("/teamspeak/online"), nullptr, false);
  if (online.is_array()) {
    for (const Doc& c : online) {
      if (!c.is_object() || !c.contains("clid") || c["clid"] != *clid) continue;
      std::lock_guard lk(mu);
      // There is one pending client, so asking for another clid replaces the earlier request.
      teamspeak_pending = {*clid, c.value("nickname", std::string())};
      return Reply::empty(204);
    }
  }
  return Reply::error(400, "that client isn't connected to the TeamSpeak server");
}

Reply FakeCommunity::Impl::teamspeak_confirm(const Incoming& in) {
  auto body = body_object(in);
  auto code = body ? string_member(*body, "code") : std::nullopt;
  if (!code) return Reply::error(400, "the request needs the string code");
  std::optional<std::pair<std::int64_t, std::string>> client;
  {
    std::lock_guard lk(mu);
    // The swap takes the pending client and leaves none, so a code works once. A wrong code leaves
    // the client pending for another try, unlike a sign-in code, which any complete attempt uses
    // up.
    if (*code == kTeamSpeakCode) std::swap(client, teamspeak_pending);
  }
  // Also the answer to the right code when no client is pending.
  if (!client) return Reply::error(400, "that code isn't right");
  auto updated = update_document("/teamspeak", [&](Doc& doc) {
    if (!doc.is_object()) return false;
    Doc link;
    // Built from the clid, so client 5 gets "fake-uid-5" on every run.
    link["ts_uid"] = "fake-uid-" + std::to_string(client->first);
    link["nickname"] = client->second;
    link["linked_at"] = iso_utc(std::chrono::system_clock::now());
    doc["link"] = std::move(link);
    return true;
  });
  return Reply::json(200, updated ? *updated : document("/teamspeak"));
}

Reply FakeCommunity::Impl::teamspeak_unlink() {
  // The result is ignored: removing a link that isn't there also ends in 204.
  update_document("/teamspeak", [](Doc& doc) {
    if (!doc.is_object()) return false;
    doc["link"] = nullptr;
    return true;
  });
  return Reply::empty(204);
}

Reply FakeCommunity::Impl::radio_consent(const Incoming& in) {
  auto body = body_object(in);
  const json::Value* enabled = body ? only_member(*body, "enabled") : nullptr;
  // Only a JSON true or false will do; 1 or "true" is refused.
  if (!enabled || !enabled->is_bool()) return Reply::error(400, "the request needs the boolean enabled");
  // Changes just the consent member, so the rest of the radio status stays as a test has set it.
  update_document("/radio", [&](Doc& doc) {
    if (!doc.is_object()) return false;
    doc["consent"] = enabled->as_bool();
    return true;
  });
  return Reply::empty(204);
}

}  // namespace tavro::test
