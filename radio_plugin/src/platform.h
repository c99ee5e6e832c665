// The plugin's one seam to the operating system. Windows: the named pipe,
// Winsock, WinHTTP, Credential Manager, CNG, ShellExecuteW, MessageBoxW and
// the module functions. Linux (the same code's fast test build): a Unix
// socket in $XDG_RUNTIME_DIR, POSIX sockets, libcurl, a 0600 token file,
// getrandom and OpenSSL, xdg-open, notices on a recording sink, dladdr.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "radio_plugin/src/service.h"

namespace tavro::radio {

// A stop request that the waits of the control servers and of their
// connections see at once.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  void clear();
  bool raised() const;
  // Waits up to `d`, or less when the signal is raised; whether it is.
  bool wait_for(std::chrono::milliseconds d) const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One accepted client of a control server or of the sign-in listener.
class Connection {
 public:
  virtual ~Connection() = default;
  // Up to `size` bytes; 0 at the end of input. Fails with "stopping" once the
  // listener's stop signal is raised, and with "timed out" when nothing came
  // for the idle time-out.
  virtual Result<std::size_t> read_some(char* buf, std::size_t size) = 0;
  // Every byte, or a failure (also "stopping").
  virtual tavro::Status write_all(std::string_view bytes) = 0;
  // The longest wait for the next byte; none waits for the stop signal only.
  virtual void set_idle_timeout(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Up to `size` of the bytes that have arrived, without waiting: none when
  // nothing has, 0 at the end of input. Only a listener's connections read
  // this way; any other fails.
  virtual Result<std::optional<std::size_t>> read_arrived(char* buf, std::size_t size) {
    (void)buf;
    (void)size;
    return Error("this connection can't be read without waiting");
  }
};

// The local control endpoint's name: the pipe "\\.\pipe\" + name, or the
// socket name + ".sock" in $XDG_RUNTIME_DIR.
inline constexpr std::string_view kLocalEndpoint = "tavro-radio";

// The local control endpoint, open to the current user only.
class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Fails when another process serves it already, or it can't be made.
  static Result<std::unique_ptr<LocalListener>> open(const StopSignal& stop, std::string_view name = kLocalEndpoint);
  // The next client. Fails with "stopping" once the stop signal is raised,
  // or with the system's error when the wait fails. A failure to make the
  // next pipe instance is fatal(): the server ends.
  virtual Result<std::unique_ptr<Connection>> accept() = 0;
  virtual bool fatal() const = 0;
};

// The steps of opening a listener, in their order: binding it, reading the
// port it got, and readying it for waits that don't block.
enum class ListenStep { bind, port, mode };

// Connections a TCP listener lets the system queue before it takes them.
// Enough for a burst of clients, few enough that under a flood the last in
// the queue is still taken within a fraction of a second: under wine the
// plugin takes well under a thousand connections a second on a busy machine.
inline constexpr int kTcpBacklog = 64;

// A TCP listener on 127.0.0.1.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // `port` 0 lets the system choose. Connections see `stop` when given. On
  // a failure, `failed` (when given) tells the step.
  static Result<std::unique_ptr<TcpListener>> bind_loopback(std::uint16_t port, const StopSignal* stop,
                                                            ListenStep* failed = nullptr);
  virtual std::uint16_t port() const = 0;

  struct Accepted {
    std::unique_ptr<Connection> connection;
    bool loopback_peer = false;  // 127.0.0.0/8 or ::1; false when the address can't be read
  };
  // The next connection, waiting up to `wait` (none: until one comes or the
  // stop signal is raised). None when the wait ran out.
  virtual Result<std::optional<Accepted>> accept(std::optional<std::chrono::milliseconds> wait) = 0;

  // Waits until a connection may be waiting to be accepted or one of
  // `connections` (taken from this listener) may have bytes or have ended,
  // the stop signal is raised, or `wait` has passed (none: no limit). Says,
  // for each of `connections` in its order, whether it may have bytes or
  // have ended (one it can't tell of is marked): the others need no reading.
  virtual std::vector<bool> wait_for_activity(std::span<Connection* const> connections,
                                              std::optional<std::chrono::milliseconds> wait) = 0;
  // Whether the stop signal the listener was given is raised.
  virtual bool stopping() const = 0;
};

// Client ends, for local programs (and the tests): the local endpoint and a
// loopback TCP port, with a connect time-out.
Result<std::unique_ptr<Connection>> connect_local_control(std::string_view name = kLocalEndpoint);
Result<std::unique_ptr<Connection>> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// The one HTTP session of direct mode, with the user agent "tavro-radio/0.2.0".
Result<std::unique_ptr<ServiceTransport>> open_http_session();

// The plugin's token for a service address, kept between runs: a generic
// credential in Windows Credential Manager, or a file readable by the user
// only.
std::unique_ptr<TokenStore> credential_store(const std::string& service_address);

// `n` bytes from the system's cryptographic random source.
Result<std::string> random_bytes(std::size_t n);
// SHA-256 of the bytes (32 raw bytes).
std::string sha256(std::string_view bytes);

// Opens a web address in the player's browser.
tavro::Status open_in_browser(const std::string& url);

// Shows the player a notice and waits until they close it (a message box;
// on Linux the notice goes to standard error and, when
// TAVRO_RADIO_NOTICE_FILE names a file, is appended there as one JSON string
// per line).
void show_notice(const std::string& text);

// The folder that holds the plugin library; none when it can't be told.
std::optional<std::filesystem::path> plugin_dir();
// Keeps the plugin library mapped until the process ends.
void pin_module();

}  // namespace tavro::radio
