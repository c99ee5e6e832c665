// The Windows platform layer: the named pipe (overlapped, so a stop request
// ends every wait at once), Winsock, WinHTTP, Credential Manager, CNG,
// ShellExecuteW, MessageBoxW and the module functions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <wincred.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "radio_plugin/src/platform.h"
#include "radio_plugin/src/socket_address.h"

namespace tavro::radio {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's words for an error code (WinHTTP's own codes from its
// module), then the code: "The operation timed out (os error 12002)".
std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0,
                             nullptr);
  if (n == 0) {
    if (HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll"))
      n = ::FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, winhttp, code, 0, reinterpret_cast<LPWSTR>(&buf), 0,
                           nullptr);
  }
  std::string words = n && buf ? std::string(text::trim(from_wide(std::wstring_view(buf, n)))) : "unknown error";
  if (buf) ::LocalFree(buf);
  return words + " (os error " + std::to_string(code) + ")";
}

// "Windows error {}" with the calling thread's last error.
std::string windows_error_text() { return "Windows error " + error_text(::GetLastError()); }

DWORD wait_ms(std::optional<milliseconds> t) {
  if (!t) return INFINITE;
  return static_cast<DWORD>(std::clamp<milliseconds::rep>(t->count(), 0, 0x7FFFFFFF));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (ok()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Handle new_event() { return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace

// ---- stop signal: a manual-reset event that every wait includes

struct StopSignal::Impl {
  Handle event = new_event();
  std::atomic<bool> raised{false};
};

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {}
StopSignal::~StopSignal() = default;

void StopSignal::raise() {
  impl_->raised.store(true);
  ::SetEvent(impl_->event.get());
}

void StopSignal::clear() {
  impl_->raised.store(false);
  ::ResetEvent(impl_->event.get());
}

bool StopSignal::raised() const { return impl_->raised.load(); }

bool StopSignal::wait_for(milliseconds d) const {
  if (!raised()) ::WaitForSingleObject(impl_->event.get(), wait_ms(d));
  return raised();
}

namespace {

enum class Waited { done, stopped, timed_out };

// Waits for `io` (an event), the stop signal or the time-out.
Waited wait_io(HANDLE io, const StopSignal* stop, std::optional<milliseconds> timeout) {
  HANDLE handles[2] = {io, stop ? stop->impl().event.get() : nullptr};
  const DWORD r = ::WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, wait_ms(timeout));
  if (r == WAIT_OBJECT_0) return Waited::done;
  if (r == WAIT_TIMEOUT) return Waited::timed_out;
  return Waited::stopped;
}

// One end of the pipe, with overlapped reads and writes.
class PipeConnection final : public Connection {
 public:
  PipeConnection(Handle pipe, bool server_end, const StopSignal* stop)
      : pipe_(std::move(pipe)), server_end_(server_end), stop_(stop) {}

  ~PipeConnection() override {
    if (server_end_) ::DisconnectNamedPipe(pipe_.get());
  }

  Result<std::size_t> read_some(char* buf, std::size_t size) override {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    auto r = transfer([&](OVERLAPPED* ov) { return ::ReadFile(pipe_.get(), buf, want, nullptr, ov); });
    if (!r && (last_error_ == ERROR_BROKEN_PIPE || last_error_ == ERROR_PIPE_NOT_CONNECTED))
      return std::size_t{0};  // the other end hung up
    return r;
  }

  tavro::Status write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      TAVRO_TRY(std::size_t n, transfer([&](OVERLAPPED* ov) {
                  return ::WriteFile(pipe_.get(), bytes.data(), want, nullptr, ov);
                }));
      bytes.remove_prefix(n);
    }
    return {};
  }

  void set_idle_timeout(std::optional<milliseconds> timeout) override { idle_ = timeout; }

 private:
  template <class Start>
  Result<std::size_t> transfer(Start start) {
    last_error_ = 0;
    if (stop_ && stop_->raised()) return Error("stopping");
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(ov.hEvent);
    if (!start(&ov) && ::GetLastError() != ERROR_IO_PENDING) {
      last_error_ = ::GetLastError();
      return Error(windows_error_text());
    }
    const Waited w = wait_io(ov.hEvent, stop_, idle_);
    if (w != Waited::done) ::CancelIoEx(pipe_.get(), &ov);
    DWORD n = 0;
    if (::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE)) return std::size_t{n};  // done, maybe in a race
    last_error_ = ::GetLastError();
    if (w == Waited::stopped) return Error("stopping");
    if (w == Waited::timed_out) return Error("timed out");
    return Error(windows_error_text());
  }

  Handle pipe_;
  Handle event_ = new_event();
  bool server_end_;
  const StopSignal* stop_;
  std::optional<milliseconds> idle_;
  DWORD last_error_ = 0;
};

// Access for the user who runs TeamSpeak, and for no one else.
class CurrentUserOnly {
 public:
  CurrentUserOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = size && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
      return;
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    ok_ = true;
  }
  CurrentUserOnly(const CurrentUserOnly&) = delete;
  CurrentUserOnly& operator=(const CurrentUserOnly&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER, holds the SID the ACL copies
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

std::wstring pipe_name(std::string_view name) { return L"\\\\.\\pipe\\" + to_wide(name); }

class PipeListener final : public LocalListener {
 public:
  PipeListener(const StopSignal& stop, std::wstring name) : stop_(stop), name_(std::move(name)) {}

  // One instance, made anew for every client; the first one with
  // FILE_FLAG_FIRST_PIPE_INSTANCE, so a second TeamSpeak can't serve it.
  tavro::Status make_instance(bool first) {
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    instance_ = Handle(
        ::CreateNamedPipeW(name_.c_str(), open_mode, pipe_mode, 1, 1048576, 4096, 0, security_.attributes()));
    if (!instance_.ok()) {
      const std::string why = windows_error_text();
      instance_ = Handle();
      fatal_ = true;
      return Error(why);
    }
    return {};
  }

  bool secure() { return security_.attributes() != nullptr; }

  Result<std::unique_ptr<Connection>> accept() override {
    if (!instance_.ok()) TAVRO_CHECK(make_instance(false));
    if (stop_.raised()) return Error("stopping");
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(ov.hEvent);
    bool connected = ::ConnectNamedPipe(instance_.get(), &ov) != 0;
    if (!connected) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (err == ERROR_IO_PENDING) {
        const Waited w = wait_io(ov.hEvent, &stop_, std::nullopt);
        if (w != Waited::done) ::CancelIoEx(instance_.get(), &ov);
        DWORD n = 0;
        connected = ::GetOverlappedResult(instance_.get(), &ov, &n, TRUE) != 0;
        if (w != Waited::done) {
          instance_ = Handle();
          return Error("stopping");
        }
      } else {
        ::SetLastError(err);
      }
    }
    if (!connected) {
      const std::string why = windows_error_text();
      instance_ = Handle();  // closed without disconnecting; the next accept makes a new one
      return Error(why);
    }
    return std::unique_ptr<Connection>(std::make_unique<PipeConnection>(std::move(instance_), true, &stop_));
  }

  bool fatal() const override { return fatal_; }

 private:
  const StopSignal& stop_;
  const std::wstring name_;
  CurrentUserOnly security_;
  Handle instance_;
  Handle event_ = new_event();
  bool fatal_ = false;
};

// ---- Winsock

tavro::Status start_winsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Error("Windows error " + error_text(static_cast<DWORD>(rc)));
  return {};
}

std::string socket_error_text() { return "Windows error " + error_text(static_cast<DWORD>(::WSAGetLastError())); }

// Handles of ours are not inherited by programs TeamSpeak starts.
constexpr DWORD kSocketFlags = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;

class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  SOCKET get() const { return s_; }
  bool ok() const { return s_ != INVALID_SOCKET; }
  void reset() {
    if (ok()) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

Deadline deadline_after(std::optional<milliseconds> d) {
  if (!d) return std::nullopt;
  return std::chrono::steady_clock::now() + *d;
}

// What is left until `deadline` (none: no deadline), never below zero.
std::optional<milliseconds> time_left(Deadline deadline) {
  if (!deadline) return std::nullopt;
  const auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
  return std::max(left, milliseconds(0));
}

// Waits on a socket's event object until `deadline`; resets the event so the
// next try decides.
tavro::Status wait_socket(SOCKET s, HANDLE event, const StopSignal* stop, Deadline deadline) {
  const std::optional<milliseconds> left = time_left(deadline);
  if (left && left->count() == 0) return Error("timed out");
  const Waited w = wait_io(event, stop, left);
  if (w == Waited::stopped) return Error("stopping");
  if (w == Waited::timed_out) return Error("timed out");
  WSANETWORKEVENTS seen;
  ::WSAEnumNetworkEvents(s, event, &seen);
  return {};
}

// A connected socket in non-blocking mode; an event object tells when to
// try again. A socket that is non-blocking already (one taken by accept from
// the listener, whose mode it inherits) gets its event only when it must be
// waited for: a peer whose line or end is there at the first read costs no
// event at all, which matters under a flood (under wine every call on an
// event is a round trip to the wine server).
class SocketConnection final : public Connection {
 public:
  SocketConnection(Socket s, const StopSignal* stop, bool nonblocking) : s_(std::move(s)), stop_(stop) {
    if (!nonblocking) watch();
  }

  Result<std::size_t> read_some(char* buf, std::size_t size) override {
    const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    const Deadline deadline = deadline_after(idle_);
    for (;;) {
      if (stop_ && stop_->raised()) return Error("stopping");
      const int n = ::recv(s_.get(), buf, want, 0);
      if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return Error(socket_error_text());
      if (!event_.ok()) {
        // Read again once the event is there: what came meanwhile sets it
        // or is read now.
        if (!watch()) return Error(windows_error_text());
        continue;
      }
      TAVRO_CHECK(wait_socket(s_.get(), event_.get(), stop_, deadline));
    }
  }

  tavro::Status write_all(std::string_view bytes) override {
    const Deadline deadline = deadline_after(idle_);
    while (!bytes.empty()) {
      if (stop_ && stop_->raised()) return Error("stopping");
      const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
      const int n = ::send(s_.get(), bytes.data(), want, 0);
      if (n != SOCKET_ERROR) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return Error(socket_error_text());
      if (!event_.ok()) {
        if (!watch()) return Error(windows_error_text());
        continue;
      }
      TAVRO_CHECK(wait_socket(s_.get(), event_.get(), stop_, deadline));
    }
    return {};
  }

  void set_idle_timeout(std::optional<milliseconds> timeout) override { idle_ = timeout; }

  Result<std::optional<std::size_t>> read_arrived(char* buf, std::size_t size) override {
    // The event is reset before the receive, never after it: bytes that come
    // later set it again, and a connection not read after a wait keeps it set.
    const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
      if (event_.ok()) {
        WSANETWORKEVENTS seen;
        ::WSAEnumNetworkEvents(s_.get(), event_.get(), &seen);
      }
      const int n = ::recv(s_.get(), buf, want, 0);
      if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return Error(socket_error_text());
      if (event_.ok()) return std::optional<std::size_t>();
      // Nothing yet, and the first time: the event is asked for, then reset
      // (a new event reports room to write at once) and the socket read once
      // more, so bytes that came in between aren't left for a wake-up that
      // may never come.
      if (!watch()) return Error(windows_error_text());
    }
  }

  HANDLE event() {
    watch();
    return event_.get();
  }

 private:
  // Reports of bytes, room and the end set the event from now on; the
  // socket is non-blocking from here whatever it was. Whether there is one.
  bool watch() {
    if (event_.ok()) return true;
    event_ = new_event();
    if (event_.ok()) ::WSAEventSelect(s_.get(), event_.get(), FD_READ | FD_WRITE | FD_CLOSE);
    return event_.ok();
  }

  Socket s_;
  Handle event_;
  const StopSignal* stop_;
  std::optional<milliseconds> idle_;
};

// Connections are taken with AcceptEx: the wait ends when a connection has
// been accepted, not on a readiness event. Wine's FD_ACCEPT can stay silent
// while clients queue: a readiness report that comes after the accept which
// took the connection stays "reported", and an accept that fails doesn't
// re-enable the report as it does on Windows, so an accept loop built on
// WSAEventSelect sleeps through every later client. One AcceptEx stays
// posted between calls, so a wait that runs out costs nothing and loses no
// client. Once it has woken the loop, the connections queued behind it are
// taken by plain accepts on the non-blocking listener, much cheaper under
// wine, until the queue is empty.
class TcpListenerImpl final : public TcpListener {
 public:
  TcpListenerImpl(Socket s, std::uint16_t port, const StopSignal* stop, LPFN_ACCEPTEX accept_ex)
      : s_(std::move(s)), port_(port), stop_(stop), accept_ex_(accept_ex) {}

  TcpListenerImpl(const TcpListenerImpl&) = delete;
  TcpListenerImpl& operator=(const TcpListenerImpl&) = delete;

  ~TcpListenerImpl() override {
    // The system writes into ov_ and addresses_ until the accept has ended.
    if (!posted_) return;
    ::CancelIoEx(reinterpret_cast<HANDLE>(s_.get()), &ov_);
    DWORD n = 0, flags = 0;
    ::WSAGetOverlappedResult(s_.get(), &ov_, &n, TRUE, &flags);
  }

  std::uint16_t port() const override { return port_; }

  Result<std::optional<Accepted>> accept(std::optional<milliseconds> wait) override {
    const Deadline deadline = deadline_after(wait);
    for (;;) {
      if (stop_ && stop_->raised()) return Error("stopping");
      // The connection the posted accept took came first.
      if (posted_ && HasOverlappedIoCompleted(&ov_)) {
        TAVRO_TRY(auto a, take_posted());
        if (a) return a;
      }
      TAVRO_TRY(auto queued, take_queued());
      if (queued) return queued;
      if (!posted_) {
        TAVRO_CHECK(post());
        continue;  // it may have taken one at once
      }
      // Not waiting at all: a connection the posted accept takes meanwhile
      // sets its event, which the caller's next wait sees.
      const std::optional<milliseconds> left = time_left(deadline);
      if (left && left->count() == 0) return std::optional<Accepted>();
      const Waited w = wait_io(ov_.hEvent, stop_, left);
      if (w == Waited::stopped) return Error("stopping");
      if (w == Waited::timed_out) return std::optional<Accepted>();  // the accept stays posted
      TAVRO_TRY(auto a, take_posted());
      if (a) return a;
    }
  }

  std::vector<bool> wait_for_activity(std::span<Connection* const> connections,
                                      std::optional<milliseconds> wait) override {
    std::vector<bool> ready(connections.size(), true);
    // Without a posted accept there is nothing to wait for on the listener:
    // the next accept posts one again, or reports why it can't.
    if (!posted_ && !post()) return ready;
    // The connections' events first: a wait tells the lowest index of the
    // objects that are set, so when it names the listener or the stop
    // signal, or none, no connection has anything to read. One wait can
    // watch 64 objects; a connection past them is always read.
    std::vector<HANDLE> handles;
    std::vector<std::size_t> watched;  // the connection of each handle
    handles.reserve(std::min<std::size_t>(connections.size() + 2, MAXIMUM_WAIT_OBJECTS));
    const std::size_t room = MAXIMUM_WAIT_OBJECTS - (stop_ ? 2 : 1);
    for (std::size_t i = 0; i < connections.size() && handles.size() < room; ++i) {
      auto* s = dynamic_cast<SocketConnection*>(connections[i]);
      if (!s || !s->event()) continue;
      handles.push_back(s->event());
      watched.push_back(i);
      ready[i] = false;
    }
    const std::size_t own = handles.size();
    handles.push_back(ov_.hEvent);
    if (stop_) handles.push_back(stop_->impl().event.get());
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait_ms(wait));
    // Each further connection whose event is set takes one more look, at
    // those after it; the rest are quiet. Under a flood of peers that stay
    // silent this reads only the few that spoke or hung up, not every one
    // each round (under wine every read is several round trips to the
    // wine server).
    for (std::size_t from = 0;;) {
      if (r == WAIT_FAILED) {
        std::fill(ready.begin(), ready.end(), true);
        break;
      }
      if (r - WAIT_OBJECT_0 >= own - from) break;  // the listener, the stop signal or none
      const std::size_t set = from + (r - WAIT_OBJECT_0);
      ready[watched[set]] = true;
      from = set + 1;
      if (from == own) break;
      r = ::WaitForMultipleObjects(static_cast<DWORD>(own - from), handles.data() + from, FALSE, 0);
    }
    return ready;
  }

  bool stopping() const override { return stop_ && stop_->raised(); }

 private:
  // The client hung up before it was taken, or (under wine) a readiness
  // report outran the connection: the next one is waited for.
  static bool client_gone(int err) {
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAENETRESET || err == WSAEWOULDBLOCK ||
           err == ERROR_NETNAME_DELETED;
  }

  // The connection the posted accept took; none while it is still waiting
  // or when the client had gone (the next accept posts again).
  Result<std::optional<Accepted>> take_posted() {
    DWORD n = 0, flags = 0;
    const bool taken = ::WSAGetOverlappedResult(s_.get(), &ov_, &n, FALSE, &flags);
    if (!taken && ::WSAGetLastError() == WSA_IO_INCOMPLETE) return std::optional<Accepted>();
    posted_ = false;
    Socket c = std::move(incoming_);
    if (!taken) {
      if (client_gone(::WSAGetLastError())) return std::optional<Accepted>();
      return Error(socket_error_text());
    }
    // The accepted socket takes the listener's properties, its peer's
    // address among them.
    SOCKET listener = s_.get();
    ::setsockopt(c.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listener),
                 sizeof listener);
    sockaddr_storage peer{};
    int len = sizeof peer;
    Accepted a;
    a.loopback_peer = ::getpeername(c.get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0 && is_loopback_peer(peer);
    a.connection = std::make_unique<SocketConnection>(std::move(c), stop_, false);
    return std::optional<Accepted>(std::move(a));
  }

  // The next connection of the system's queue, taken by a plain accept on the
  // non-blocking listener, its peer's address with it; none when the queue is
  // empty. Under a flood most connections come this way: one call each,
  // where a posted accept costs a new socket, the post, a wait and the
  // socket's update.
  Result<std::optional<Accepted>> take_queued() {
    for (;;) {
      sockaddr_storage peer{};
      int len = sizeof peer;
      Socket c(::accept(s_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
      if (!c.ok()) {
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) return std::optional<Accepted>();
        if (client_gone(err)) continue;
        return Error(socket_error_text());
      }
      // Not inherited by programs TeamSpeak starts, like every socket of ours.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c.get()), HANDLE_FLAG_INHERIT, 0);
      Accepted a;
      a.loopback_peer = is_loopback_peer(peer);
      // Non-blocking as the listener is.
      a.connection = std::make_unique<SocketConnection>(std::move(c), stop_, true);
      return std::optional<Accepted>(std::move(a));
    }
  }

  tavro::Status post() {
    incoming_ = Socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, kSocketFlags));
    if (!incoming_.ok()) return Error(socket_error_text());
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    ::ResetEvent(ov_.hEvent);
    DWORD received = 0;
    if (!accept_ex_(s_.get(), incoming_.get(), addresses_, 0, kAddressSpace, kAddressSpace, &received, &ov_) &&
        ::WSAGetLastError() != ERROR_IO_PENDING) {
      const std::string why = socket_error_text();
      incoming_.reset();
      return Error(why);
    }
    posted_ = true;  // done at once or later, the event tells
    return {};
  }

  // AcceptEx wants room for each address and 16 bytes more.
  static constexpr DWORD kAddressSpace = sizeof(sockaddr_storage) + 16;

  Socket s_;
  std::uint16_t port_;
  const StopSignal* stop_;
  LPFN_ACCEPTEX accept_ex_;
  Handle event_ = new_event();
  Socket incoming_;
  OVERLAPPED ov_{};
  char addresses_[2 * kAddressSpace] = {};
  bool posted_ = false;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Result<std::unique_ptr<LocalListener>> LocalListener::open(const StopSignal& stop, std::string_view name) {
  auto listener = std::make_unique<PipeListener>(stop, pipe_name(name));
  // Without a descriptor for the current user the pipe is not served at
  // all: any program could otherwise arm the capture and read the voice.
  if (!listener->secure()) return Error("couldn't describe access for the current user");
  TAVRO_CHECK(listener->make_instance(true));
  return std::unique_ptr<LocalListener>(std::move(listener));
}

Result<std::unique_ptr<TcpListener>> TcpListener::bind_loopback(std::uint16_t port, const StopSignal* stop,
                                                                ListenStep* failed) {
  auto fail = [&](ListenStep step) {
    if (failed) *failed = step;
    return Error(socket_error_text());
  };
  if (auto started = start_winsock(); !started) {
    if (failed) *failed = ListenStep::bind;
    return started.error();
  }
  Socket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, kSocketFlags));
  if (!s.ok()) return fail(ListenStep::bind);
  // No other program may bind the same port over ours.
  BOOL one = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), kTcpBacklog) != 0)
    return fail(ListenStep::bind);
  int len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(ListenStep::port);
  // Accepts are waited for through AcceptEx, never a blocking accept; what
  // the system has queued meanwhile is taken by accepts that don't wait.
  u_long nonblocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return fail(ListenStep::mode);
  LPFN_ACCEPTEX accept_ex = nullptr;
  GUID accept_ex_id = WSAID_ACCEPTEX;
  DWORD got = 0;
  if (::WSAIoctl(s.get(), SIO_GET_EXTENSION_FUNCTION_POINTER, &accept_ex_id, sizeof accept_ex_id, &accept_ex,
                 sizeof accept_ex, &got, nullptr, nullptr) != 0 ||
      !accept_ex)
    return fail(ListenStep::mode);
  return std::unique_ptr<TcpListener>(
      std::make_unique<TcpListenerImpl>(std::move(s), ntohs(a.sin_port), stop, accept_ex));
}

Result<std::unique_ptr<Connection>> connect_local_control(std::string_view name) {
  const std::wstring pipe_path = pipe_name(name);
  // Between two clients the pipe is briefly absent or busy: try for a while.
  for (int attempt = 0;; ++attempt) {
    Handle pipe(::CreateFileW(pipe_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe.ok())
      return std::unique_ptr<Connection>(std::make_unique<PipeConnection>(std::move(pipe), false, nullptr));
    const DWORD err = ::GetLastError();
    if ((err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) || attempt == 40) {
      ::SetLastError(err);
      return Error(windows_error_text());
    }
    if (err == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(pipe_path.c_str(), 50);
    else
      ::Sleep(50);
  }
}

Result<std::unique_ptr<Connection>> connect_loopback(std::uint16_t port, milliseconds timeout) {
  TAVRO_CHECK(start_winsock());
  Socket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, kSocketFlags));
  if (!s.ok()) return Error(socket_error_text());
  u_long nonblocking = 1;
  ::ioctlsocket(s.get(), FIONBIO, &nonblocking);
  sockaddr_in a = loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return Error(socket_error_text());
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == 0) return Error("timed out");
    int err = 0;
    int len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (n < 0 || FD_ISSET(s.get(), &failed) || err != 0) {
      if (err) ::WSASetLastError(err);
      return Error(socket_error_text());
    }
  }
  BOOL one = TRUE;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return std::unique_ptr<Connection>(std::make_unique<SocketConnection>(std::move(s), nullptr, false));
}

// ---- WinHTTP

namespace {

class WinHttpTransport final : public ServiceTransport {
 public:
  explicit WinHttpTransport(HINTERNET session) : session_(session) {}
  ~WinHttpTransport() override { ::WinHttpCloseHandle(session_); }

  Result<TransportReply> request(const TransportRequest& r) override {
    TAVRO_TRY(WebAddress address, split_url(r.url));
    HINTERNET connection = ::WinHttpConnect(session_, to_wide(address.host).c_str(), address.port, 0);
    if (!connection) return Error(windows_error_text());
    auto result = send(connection, address, r);
    ::WinHttpCloseHandle(connection);
    return result;
  }

  void cancel() override {
    std::set<HINTERNET> in_flight;
    {
      std::lock_guard lk(m_);
      cancelled_ = true;
      in_flight.swap(active_);
    }
    // Closing a request handle ends a synchronous call waiting on it.
    for (HINTERNET h : in_flight) ::WinHttpCloseHandle(h);
  }

 private:
  Result<TransportReply> send(HINTERNET connection, const WebAddress& address, const TransportRequest& r) {
    HINTERNET req = ::WinHttpOpenRequest(connection, to_wide(r.method).c_str(), to_wide(address.path).c_str(),
                                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         address.https ? WINHTTP_FLAG_SECURE : 0);
    if (!req) return Error(windows_error_text());
    {
      std::lock_guard lk(m_);
      if (cancelled_) {
        ::WinHttpCloseHandle(req);
        return Error("TeamSpeak is closing");
      }
      active_.insert(req);
    }
    auto result = exchange(req, r);
    std::lock_guard lk(m_);
    if (active_.erase(req)) ::WinHttpCloseHandle(req);  // unless cancel() closed it already
    if (!result && cancelled_) return Error("TeamSpeak is closing");
    return result;
  }

  static Result<TransportReply> exchange(HINTERNET req, const TransportRequest& r) {
    const int t = static_cast<int>(std::min<std::int64_t>(r.timeout.count(), 2147483647));
    ::WinHttpSetTimeouts(req, t, std::min<int>(t, static_cast<int>(kMaxConnectWait.count())), t, t);
    // A redirect would carry the player's token to wherever it points.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);

    std::string headers;
    if (r.token) headers += "Authorization: Bearer " + *r.token + "\r\n";
    if (r.content_type) headers += "Content-Type: " + *r.content_type + "\r\n";
    const std::wstring wide_headers = to_wide(headers);
    void* body = r.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(r.body.data());
    const auto length = static_cast<DWORD>(r.body.size());
    if (!::WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), body, length, length, 0) ||
        !::WinHttpReceiveResponse(req, nullptr))
      return Error(windows_error_text());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Error(windows_error_text());

    TransportReply reply;
    reply.status = static_cast<std::uint16_t>(status);
    std::vector<char> piece(16384);
    for (;;) {
      DWORD got = 0;
      if (!::WinHttpReadData(req, piece.data(), static_cast<DWORD>(piece.size()), &got))
        return Error(windows_error_text());
      if (got == 0) break;
      reply.body.append(piece.data(), got);
      if (reply.body.size() > kMaxReplyBody) return Error("Ostrel's server sent far too much");
    }
    return reply;
  }

  HINTERNET session_;
  std::mutex m_;
  std::set<HINTERNET> active_;
  bool cancelled_ = false;
};

// One generic credential per service address.
class CredentialStore final : public TokenStore {
 public:
  explicit CredentialStore(const std::string& service_address)
      : target_(to_wide(credential_target(service_address))) {}

  std::optional<std::string> load() override {
    PCREDENTIALW cred = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
    std::string token(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    ::CredFree(cred);
    if (token.empty() || !text::is_utf8(token)) return std::nullopt;
    return token;
  }

  tavro::Status save(const std::string& token) override {
    std::wstring user = L"Ostrel player";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target_.data();
    cred.CredentialBlobSize = static_cast<DWORD>(token.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(token.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.UserName = user.data();
    if (!::CredWriteW(&cred, 0))
      return Error("couldn't save the sign-in in Windows Credential Manager (" + windows_error_text() + ")");
    return {};
  }

  void remove() override { ::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0); }

 private:
  std::wstring target_;
};

}  // namespace

Result<std::unique_ptr<ServiceTransport>> open_http_session() {
  HINTERNET session = ::WinHttpOpen(to_wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    // Systems without automatic proxy detection: the system's settings.
    session = ::WinHttpOpen(to_wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session) return Error(windows_error_text());
  return std::unique_ptr<ServiceTransport>(std::make_unique<WinHttpTransport>(session));
}

std::unique_ptr<TokenStore> credential_store(const std::string& service_address) {
  return std::make_unique<CredentialStore>(service_address);
}

// ---- small things

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  const NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Error("Windows error " + error_text(static_cast<DWORD>(st)));
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
    if (::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
      ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0);
      ::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0);
      ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(alg, 0);
  }
  return digest;
}

tavro::Status open_in_browser(const std::string& url) {
  // The shell may use COM on this (our own) thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (r <= 32) return Error("couldn't open the browser (code " + std::to_string(r) + ")");
  return {};
}

void show_notice(const std::string& text) {
  ::MessageBoxW(nullptr, to_wide(text).c_str(), L"Tavro radio transcripts",
                MB_OK | MB_TOPMOST | MB_SETFOREGROUND | MB_ICONINFORMATION);
}

namespace {
HMODULE this_module(DWORD extra_flags) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | extra_flags,
                            reinterpret_cast<LPCWSTR>(&this_module), &module))
    return nullptr;
  return module;
}
}  // namespace

std::optional<fs::path> plugin_dir() {
  HMODULE module = this_module(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
  if (!module) return std::nullopt;
  std::vector<wchar_t> buf(4096);
  const DWORD n = ::GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;  // failed, or the path may have been cut
  const fs::path file(std::wstring(buf.data(), n));
  if (!file.has_parent_path() || file.parent_path() == file) return std::nullopt;
  return file.parent_path();
}

void pin_module() { (void)this_module(GET_MODULE_HANDLE_EX_FLAG_PIN); }

}  // namespace tavro::radio
