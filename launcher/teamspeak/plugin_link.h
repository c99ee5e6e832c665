// The relay's connection to Tavro's radio plugin inside TeamSpeak. The
// plugin runs under Wine, where a native program can't open its named pipe,
// so the relay uses the plugin's keyed loopback TCP port: once it knows that
// the program holding the port runs under the player's own account, it
// presents the key of the plugin's key file, then speaks the radio control
// protocol. Every exchange has a time-out, so a plugin that stops answering
// is a broken connection rather than a stuck relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "launcher/teamspeak/port_owner.h"
#include "radio_plugin/clip/protocol.h"

namespace tavro::teamspeak {

// When no connection to the plugin's port came about for another reason
// than nobody listening there ("TeamSpeak isn't running with Tavro's
// plugin"): the system's reason follows.
inline constexpr std::string_view kPluginPortUnreachable = "couldn't reach the TeamSpeak plugin's port";

struct PluginLinkOptions {
  std::uint16_t port = radio::protocol::kTcpPort;
  // Bounds connecting, the wait for the owner of the other end to be known,
  // every write and every wait for bytes of a reply.
  std::chrono::milliseconds timeout{5000};
  // How the owner of the port's end of the connection is looked up.
  SocketDiagnostics kernel{};
};

class PluginLink {
 public:
  // Connects to 127.0.0.1 and, when the program that holds the other end
  // runs under the launcher's own account (else not a byte is sent: the
  // failure is kPortHeldByOther, kPluginClosed or kPortOwnerUnknown),
  // presents the key ("KEY <key>", answered "OK") and greets the plugin with
  // HELLO (a protocol 1 greeting). The key never appears in an error.
  static Result<std::unique_ptr<PluginLink>> open(const std::string& key, const PluginLinkOptions& options = {});
  ~PluginLink();
  PluginLink(const PluginLink&) = delete;
  PluginLink& operator=(const PluginLink&) = delete;

  // Sends one request line and gives the reply line, trimmed.
  Result<std::string> exchange(std::string_view request);
  // Exactly `n` bytes that follow a reply (the samples of a cut).
  Result<std::string> read_exact(std::size_t n);

 private:
  PluginLink(int fd, std::chrono::milliseconds timeout);
  Result<std::size_t> receive(char* buf, std::size_t size);

  int fd_;
  std::chrono::milliseconds timeout_;
  radio::protocol::LineReader reader_;
  // The plugin closed the connection (what it had to say, if anything, is
  // read).
  bool hung_up_ = false;
};

}  // namespace tavro::teamspeak
