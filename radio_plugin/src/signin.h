// The plugin's browser sign-in: PKCE (S256) through the player's browser,
// the answer coming back to a small HTTP listener on 127.0.0.1, and the
// exchange of the returned code for a token that is valid for radio calls
// only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "radio_plugin/src/direct.h"
#include "radio_plugin/src/platform.h"
#include "radio_plugin/src/service.h"

namespace tavro::radio {

struct SignInDeps {
  ServiceTransport& transport;
  std::string server;  // the service address
  // Opens the sign-in address in the player's browser.
  std::function<tavro::Status(const std::string& url)> open_browser;
  StopFlag& stop;  // the direct-mode worker's: TeamSpeak is closing
  SteadyClock steady_now;
  std::chrono::seconds limit{600};
  // The stop flag and the limit are looked at at least this often.
  std::chrono::milliseconds poll{100};
  // A connection's request line must come whole within this time of its accept.
  std::chrono::milliseconds read_timeout{5000};
};

// The whole sign-in: the token, or a failure whose message is the text the
// player sees after "Sign-in didn't work: ".
Result<std::string> run_sign_in(const SignInDeps& deps);

// ---- its pieces

struct PkcePair {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
};
Result<PkcePair> pkce_pair();
// base64url without padding of `n` random bytes; "no randomness: …" on failure.
Result<std::string> url_safe_random(std::size_t n);

std::string sign_in_url(std::string_view server, std::string_view challenge, std::string_view redirect_uri,
                        std::string_view state);

// ASCII letters, digits and "-._~" stay; every other byte is "%XX".
std::string encode_query_value(std::string_view text);
// "+" is a blank, "%XX" a byte, any other "%" stays; the result as UTF-8
// with invalid sequences replaced.
std::string decode_query_value(std::string_view text);

struct CallbackResult {
  enum class Kind { with_code, with_error, not_callback };
  Kind kind = Kind::not_callback;
  std::string text;  // the code, or the error
  bool operator==(const CallbackResult&) const = default;
};
// Judges a request line (trimmed) against this sign-in's state.
CallbackResult read_callback_request(std::string_view request_line, std::string_view state);

// The full HTTP answer of the page the browser shows; the message is
// HTML-escaped ("&", "<", ">").
std::string sign_in_page(bool success, std::string_view message);
std::string not_found_answer();

// POST "/auth/token" with the code and the verifier: the token, or the text
// of what went wrong.
Result<std::string> exchange_code(ServiceTransport& transport, std::string_view server, std::string_view code,
                                  std::string_view verifier);

// The listener on 127.0.0.1 with a system-chosen port, and its redirect URI.
struct CallbackListener {
  std::unique_ptr<TcpListener> listener;
  std::string redirect_uri;
};
Result<CallbackListener> open_callback_listener();

// Waits for the callback: the code, or the error that ended the wait.
// Connections are served side by side, so other local peers never hold up
// the browser's.
Result<std::string> await_callback(TcpListener& listener, std::string_view state, const SignInDeps& deps);

}  // namespace tavro::radio
