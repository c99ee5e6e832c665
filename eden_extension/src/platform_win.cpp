/*
 * Implements the loopback socket on Winsock and the environment lookup on the wide-character
 * Windows API. connect_loopback starts Winsock before it creates a handle, so a Socket obtained
 * from it needs no earlier start_sockets call. Environment values arrive as UTF-16 and leave as
 * UTF-8. Socket failures carry the number from WSAGetLastError, and interrupted sends and receives
 * are repeated.
 */
#include "eden_extension/src/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>
#include <vector>

namespace tavro::eden {

namespace {

Error system_error(const std::string& what) {
  return Error(what).caused_by("Winsock error " + std::to_string(WSAGetLastError()));
}

SOCKET as_socket(NativeSocket s) { return static_cast<SOCKET>(s); }

// Handles of ours are not inherited by processes the game starts.
constexpr DWORD kSocketFlags = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;

// Holds for ASCII names only: each byte becomes one UTF-16 unit, with no decoding.
std::wstring widen_ascii(const char* s) {
  std::wstring w;
  for (; *s; ++s) w += static_cast<wchar_t>(*s);
  return w;
}

}  // namespace

std::optional<std::string> read_environment(const char* name) {
  std::wstring wname = widen_ascii(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // A result of 0 means either an absent variable or an empty one, and only the last error tells
    // them apart. It is cleared before the call so that an old code can't make an empty value look
    // absent.
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // On success n leaves out the terminator and is below the buffer size. A value of 300
    // characters first gives 301, the buffer grows to 301, and the second call gives 300. Looping
    // also covers a value that grows between two calls.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
  // WideCharToMultiByte fails on a length of 0, so without this line an empty variable would be
  // reported as invalid.
  if (buf.empty()) return std::string();
  // WC_ERR_INVALID_CHARS refuses unpaired surrogates instead of replacing them.
  int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(), static_cast<int>(buf.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(), static_cast<int>(buf.size()), out.data(),
                        size, nullptr, nullptr);
  return out;
}

Status start_sockets() {
  static std::once_flag once;
  static int rc = 0;
  // The result is kept in a static, so later calls report the same failure without trying again.
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Error("starting Winsock").caused_by("error " + std::to_string(rc));
  return {};
}

void Socket::close() {
  if (s_ != kNoSocket) ::closesocket(as_socket(s_));
  s_ = kNoSocket;
}

Result<Socket> Socket::connect_loopback(std::uint16_t port) {
  TAVRO_CHECK(start_sockets());
  SOCKET raw = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, kSocketFlags);
  if (raw == INVALID_SOCKET) return system_error("creating a socket");
  Socket s(static_cast<NativeSocket>(raw));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The error is built before s is destroyed, so closing the handle can't replace the code that
  // connect left.
  if (::connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return system_error("connecting to 127.0.0.1:" + std::to_string(port));
  return s;
}

Status Socket::set_no_delay() {
  BOOL one = TRUE;
  if (::setsockopt(as_socket(s_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0)
    return system_error("switching off send coalescing");
  return {};
}

Result<Socket> Socket::duplicate() const {
  // Winsock duplicates in two steps: it describes the socket for a target process, here this one,
  // and WSASocketW then opens a second handle from that description.
  WSAPROTOCOL_INFOW info;
  if (::WSADuplicateSocketW(as_socket(s_), ::GetCurrentProcessId(), &info) != 0)
    return system_error("duplicating a socket");
  SOCKET d = ::WSASocketW(info.iAddressFamily, info.iSocketType, info.iProtocol, &info, 0,
                          kSocketFlags);
  if (d == INVALID_SOCKET) return system_error("duplicating a socket");
  return Socket(static_cast<NativeSocket>(d));
}

Status Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send takes an int length, so one call offers at most 1 << 30 bytes and the loop sends the
    // rest.
    int chunk = bytes.size() > 1 << 30 ? 1 << 30 : static_cast<int>(bytes.size());
    int n = ::send(as_socket(s_), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return system_error("writing to the socket");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> Socket::read_some(char* buf, std::size_t size) {
  // recv takes an int too; capping the request is allowed because callers must accept short reads
  // anyway.
  int want = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  for (;;) {
    int n = ::recv(as_socket(s_), buf, want, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEINTR) return system_error("reading from the socket");
  }
}

}  // namespace tavro::eden
