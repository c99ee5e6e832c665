// The launcher's side of the browser sign-in: a one-shot listener on the
// loopback address that the service sends the browser back to with the
// authorization code, and the random texts of the sign-in (PKCE, RFC 7636).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace tavro::service {

// A TCP listener on 127.0.0.1 with a port the system chose; closed when dropped.
class LoopbackListener {
 public:
  // Fails with the OS's text.
  static Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();

  Result<std::uint16_t> port() const;
  int fd() const { return fd_; }

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// n bytes of the OS's random source in base64url without padding.
std::string random_base64url(std::size_t n);

// The S256 code challenge of a code verifier: base64url(SHA-256(verifier)).
std::string code_challenge(const std::string& verifier);

struct SignInWaitOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::seconds limit{300};
  // How long a connection may take to send its request line, counted from
  // when it was taken, however it dribbles.
  std::chrono::milliseconds read_timeout{10000};
};

// Serves the listener until the browser comes back to "/callback": gives the
// "code" when "state" equals `expected_state`, else fails with "the sign-in
// response didn't match this sign-in; try again". Other paths get a 404 and
// the wait goes on; so does a connection that sends nothing readable in
// time. Connections are served side by side, so other local peers never
// hold up the browser. Ends with the cancelled marker once `cancel` is
// raised (checked at least every 100 ms, whatever peers do), and with "timed
// out waiting for the sign-in to finish" after the limit. Leaves the
// listener open.
Result<std::string> wait_for_sign_in(const LoopbackListener& listener, const std::string& expected_state,
                                     const std::atomic<bool>& cancel, const SignInWaitOptions& options = {});

}  // namespace tavro::service
