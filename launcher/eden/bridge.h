// The launcher's end of the Eden bridge: a loopback listener that the game's
// editor extension connects to, one thread per connection that proved itself
// with the token, the current
// connection's writing side, the editor's game info, and the requests that
// wait for their answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/result.h"
#include "launcher/eden/eden_bridge.h"
#include "launcher/platform/waiting_peers.h"

namespace tavro::eden {

inline constexpr const char* kNotConnectedText =
    "the game isn't connected to the launcher: start Arma 3 from the launcher with Open editor (with AI mission "
    "tools in Eden turned on), then open a scenario";
inline constexpr const char* kNoAnswerText =
    "the editor didn't answer in time: it may be busy, paused in a dialog, or closed";

// What a connection did, for whoever watches the bridge (tests).
enum class ConnectionEvent { accepted, refused, ended };

struct BridgeOptions {
  // The token line must arrive within this time and be no longer than this;
  // a peer that is not the game cannot keep the bridge waiting.
  std::chrono::milliseconds first_line_timeout{10'000};
  std::size_t first_line_limit = 4096;
  // A request that cannot be written within this time (the game stopped
  // reading) ends that connection.
  std::chrono::milliseconds write_timeout{10'000};
  // The pause after an accept that failed, so a lasting failure (no file
  // handles left) does not spin.
  std::chrono::milliseconds accept_retry_pause{100};
  std::function<void(ConnectionEvent)> observer;
};

class Bridge final : public EdenBridge, public std::enable_shared_from_this<Bridge> {
 public:
  // Binds 127.0.0.1 with a port the system chooses, makes a fresh token and
  // starts the accept loop. Fails with "opening the Eden bridge's port".
  static Result<std::shared_ptr<Bridge>> open(BridgeOptions options = {});
  ~Bridge() override;

  std::optional<Json> bridge_state() override;
  std::uint16_t port() const override { return port_; }
  std::string token() const override { return token_; }
  Json editor_request(std::string_view cmd, const Json& args, std::chrono::milliseconds timeout) override;
  void set_review_sender(PushSender sender) override;

  // Closes the listener and every connection; the bridge's threads end.
  // The running launcher never calls it (the bridge lasts as long as the
  // process); tests do, so that nothing outlives them.
  void stop();

 private:
  struct Writer;
  struct ReplySlot;
  struct Current {
    std::uint64_t serial = 0;
    std::shared_ptr<Writer> writer;
  };

  Bridge(int listener, std::uint16_t port, std::string token, BridgeOptions options);
  void accept_loop();
  // Takes a connection whose first line came: a thread of its own when it
  // carries the token, else closed without a word.
  void admit(platform::WaitingPeer peer);
  void serve(int socket, std::uint64_t serial, std::string rest);
  void end_connection(int socket, std::uint64_t serial);
  void handle_line(const std::string& line);
  bool write_request(const std::string& line);
  void note(ConnectionEvent event) const;
  bool track(int socket);
  void untrack(int socket);

  const int listener_;
  int wake_[2] = {-1, -1};  // a byte written here ends the accept loop
  const std::uint16_t port_;
  const std::string token_;
  const BridgeOptions options_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> stopping_{false};

  // Writes are serialised so lines never mix; the slot of the current
  // connection has a lock of its own, so reading the state never waits for
  // a write to a slow game.
  std::mutex write_lock_;
  std::mutex writer_lock_;
  std::optional<Current> current_;
  std::mutex game_lock_;
  std::optional<Json> game_;
  std::mutex pending_lock_;
  std::map<std::string, std::shared_ptr<ReplySlot>, std::less<>> pending_;
  std::mutex review_lock_;
  PushSender review_tx_;
  std::mutex sockets_lock_;
  std::set<int> sockets_;
};

// The bridge as the launcher's start-up opens it.
Result<std::shared_ptr<EdenBridge>> open_eden_bridge();

}  // namespace tavro::eden
