// The one platform seam of the extension: a blocking TCP socket on the IPv4
// loopback address (POSIX sockets or Winsock) and the process environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::eden {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket kNoSocket = ~static_cast<NativeSocket>(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// The value of an environment variable as UTF-8; nothing when it is absent or
// is not valid Unicode.
std::optional<std::string> read_environment(const char* name);

// Makes the socket layer usable (Winsock needs starting once per process).
Status start_sockets();

// Owns one socket handle; closing it releases only this handle, so a second
// handle made by duplicate() keeps the connection open.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) : s_(s) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : s_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      s_ = o.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool is_open() const { return s_ != kNoSocket; }
  NativeSocket native() const { return s_; }
  void close();

  // A plain blocking connect to 127.0.0.1 at `port`, without a time-out.
  static Result<Socket> connect_loopback(std::uint16_t port);

  // Switches off send coalescing, so each short line leaves at once.
  Status set_no_delay();
  // A second handle on the same connection.
  Result<Socket> duplicate() const;
  // Writes every byte, continuing partial writes.
  Status write_all(std::string_view bytes);
  // Up to `size` bytes; 0 at the end of the stream. Interrupted reads repeat.
  Result<std::size_t> read_some(char* buf, std::size_t size);

 private:
  NativeSocket release() {
    NativeSocket s = s_;
    s_ = kNoSocket;
    return s;
  }
  NativeSocket s_ = kNoSocket;
};

}  // namespace tavro::eden
