// Test doubles shared by the plugin's tests: a control client, a scripted
// HTTP peer (for the WinHTTP and libcurl transports, and for Windows, where
// the fake community service doesn't run), a recording of notices, and
// helpers to feed voice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "radio_plugin/clip/protocol.h"
#include "radio_plugin/src/direct.h"
#include "radio_plugin/src/platform.h"
#include "tests/support/wait.h"

namespace tavro::radio::test {

// How long a test waits for what should happen at once before it fails.
inline constexpr auto kGuard = tavro::test::kWaitGuard;

using tavro::test::wait_until;

// A name for the local endpoint that no other test process uses.
std::string private_endpoint_name();

// A client of the radio control protocol on one connection. Every read
// gives up after kGuard, so a server that never answers fails the test.
class ControlClient {
 public:
  explicit ControlClient(std::unique_ptr<Connection> connection);
  static std::optional<ControlClient> local(std::string_view name = kLocalEndpoint);
  static std::optional<ControlClient> tcp(std::uint16_t port);

  void send(std::string_view bytes);
  // The next line without its line feed; none when the stream ended or failed.
  std::optional<std::string> line();
  // Sends the request line and reads one reply line.
  std::optional<std::string> ask(std::string_view request);
  // `n` raw bytes after a reply line.
  std::optional<std::string> bytes(std::size_t n);
  // Whether the server closed the connection (a read gives nothing more).
  bool server_closed();

 private:
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<protocol::LineReader> reader_;
};

// A peer that connects to a loopback port and sends the bytes of a line
// that never ends, one every few milliseconds, until the other end closes
// the connection.
class DrippingPeer {
 public:
  explicit DrippingPeer(std::uint16_t port);
  ~DrippingPeer();
  DrippingPeer(const DrippingPeer&) = delete;
  DrippingPeer& operator=(const DrippingPeer&) = delete;

  // Whether the other end closed the connection while the peer went on
  // sending; waits up to kGuard.
  bool closed();
  // Whether anything came back.
  bool answered() const { return answered_.load(); }

 private:
  std::unique_ptr<Connection> connection_;
  StopFlag stop_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

// Samples as the control protocol sends them (16-bit little-endian).
std::string pcm_bytes(const std::vector<std::int16_t>& samples);

// One request as the peer received it.
struct PeerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of a header (name compared without case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct PeerReply {
  PeerReply(int s = 200, std::string b = {}, std::string type = "application/json", bool stalls = false)
      : status(s), body(std::move(b)), content_type(std::move(type)), stall(stalls) {}
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall = false;  // answer nothing until release()
  std::string location;  // a "Location" header when not empty
};

// An HTTP/1.1 server on 127.0.0.1 that answers scripted replies by method
// and target ("GET /api/launcher/v1/radio"), 404 for anything else, and
// records what came in.
class HttpPeer {
 public:
  HttpPeer();
  ~HttpPeer();
  std::string base_url() const;
  void answer(const std::string& method_and_target, PeerReply reply);
  std::vector<PeerRequest> requests() const;
  // Ends every stalled reply (the connection closes without an answer).
  void release();

 private:
  void serve();
  void serve_one(Connection& c);

  StopSignal stop_;
  std::unique_ptr<TcpListener> listener_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, PeerReply> replies_;
  std::vector<PeerRequest> requests_;
  std::thread thread_;
};

}  // namespace tavro::radio::test
