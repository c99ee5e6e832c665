// The control servers: the radio control protocol's sessions on the local
// endpoint (always, while the plugin runs) and on the keyed loopback TCP
// port (only with a valid key file), each on a thread of its own, one
// session at a time. The TCP port reads the key lines of waiting clients
// side by side, so a client that sends nothing holds up no one else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "radio_plugin/clip/protocol.h"
#include "radio_plugin/src/capture.h"
#include "radio_plugin/src/first_lines.h"
#include "radio_plugin/src/platform.h"

namespace tavro::radio {

using WallClock = std::function<std::uint64_t()>;

// The wall clock in milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t now_ms();

// Runs one control session: every line from `reader` answered in order on
// `write` until the input ends, a read or write fails, or a line is not
// UTF-8. Every line that brought a byte stamps the capture's last-contact
// clock first.
void run_session(protocol::LineReader& reader, const std::function<tavro::Status(std::string_view)>& write,
                 CaptureRing& capture, const WallClock& clock);

// The whole file as text; none when it can't be read or isn't UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The key in the key file: its text trimmed, when it is at least 32 ASCII
// letters and digits; none otherwise.
std::optional<std::string> read_control_key(const std::filesystem::path& path);

// Whether the presented key equals the file's: equal lengths and every byte
// equal, compared without stopping at the first difference.
bool key_matches(std::string_view presented, std::string_view key);

// The key file beside the plugin library.
std::filesystem::path key_file(const std::filesystem::path& plugin_folder);

// Key lines read at once on the TCP port; when more clients wait, one picked
// at random makes room. Within what one wait on Windows can watch (64
// handles, two of them the listener's and the stop signal's).
inline constexpr std::size_t kWaitingKeyLines = 60;

struct ControlOptions {
  // The local endpoint (tests use a name of their own).
  std::string local_name = std::string(kLocalEndpoint);
  // A TCP client in its session that sends nothing for this long is dropped.
  std::chrono::milliseconds tcp_idle{60000};
  // A TCP client's key line must come whole within this time of its accept.
  std::chrono::milliseconds key_line_time{5000};
  // The clock of those times.
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  // The pause after a failed wait for a client, so a failure that repeats
  // doesn't spin.
  std::chrono::milliseconds retry_pause{100};
};

// Both servers and their threads. start_* and stop_* are called by the
// plugin's init and shutdown only.
class ControlServers {
 public:
  ControlServers(CaptureRing& capture, WallClock clock, ControlOptions options = {});
  ~ControlServers();  // stops both

  // The local endpoint's server thread. A thread still running from an
  // earlier start is stopped first.
  void start_local();
  void stop_local();

  // The TCP server, when the folder is known, its key file holds a valid key
  // and the port can be bound; else nothing.
  void start_tcp(const std::optional<std::filesystem::path>& plugin_folder,
                 std::uint16_t port = protocol::kTcpPort);
  void stop_tcp();
  bool tcp_running();
  // The port the TCP server listens on; 0 when it doesn't run.
  std::uint16_t tcp_port();

 private:
  void serve_local(std::unique_ptr<LocalListener> listener);
  void serve_tcp(std::unique_ptr<TcpListener> listener, std::filesystem::path key_path);
  void serve_tcp_client(FirstLine arrived, const std::filesystem::path& key_path);

  CaptureRing& capture_;
  WallClock clock_;
  ControlOptions options_;
  std::uint16_t tcp_port_ = 0;
  StopSignal local_stop_;
  StopSignal tcp_stop_;
  std::mutex local_slot_;
  std::thread local_thread_;
  std::mutex tcp_slot_;
  std::thread tcp_thread_;
};

}  // namespace tavro::radio
