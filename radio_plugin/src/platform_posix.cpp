// The Linux platform layer: the same plugin code as on Windows over POSIX
// sockets, libcurl, a token file, getrandom, OpenSSL and xdg-open.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/encoding.h"
#include "common/text/text.h"
#include "radio_plugin/src/platform.h"
#include "radio_plugin/src/socket_address.h"

// Every wait here polls a descriptor together with the stop signal's eventfd, so raising the
// signal ends it at once. Listeners hand their own stop signal to the connections they accept, and
// those try each system call first and wait only when it would block. The signal is held by plain
// pointer or reference, so it must outlive them. HTTP requests go through libcurl, one handle per
// request, and share nothing but a cancel flag; the token file is replaced whole by a rename.
// Failures come back as errors, mostly with the system's text.
extern char** environ;

namespace tavro::radio {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The default argument is evaluated at the call, so it reads the errno of that moment. Code that
// cleans up after a failure must build its error, or copy errno, before the cleanup makes system
// calls of its own.
std::string os_error(int err = errno) { return std::strerror(err); }

// Gives poll's form of a wait: none becomes -1, which has no limit, a negative wait becomes 0, and
// a long one is cut to 1073741824 ms (about 12 days) so that it fits an int.
int timeout_ms(std::optional<milliseconds> t) {
  if (!t) return -1;
  return static_cast<int>(std::min<milliseconds::rep>(std::max<milliseconds::rep>(t->count(), 0), 1 << 30));
}

// The one owner of a descriptor, with -1 for none. A move leaves -1 behind, so a descriptor is
// closed once; declaring the moves also rules out copies.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Moving an Fd onto itself would otherwise close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// ---- stop signal: an eventfd that every wait polls beside its descriptor

struct StopSignal::Impl {
  // The event stays readable until clear() drains it, so one raise wakes every thread that polls
  // it. It must not block, or the draining loop in clear() would hang once the count is zero.
  Fd event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> raised{false};
};

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {}
StopSignal::~StopSignal() = default;

void StopSignal::raise() {
  // The flag goes first: waiters woken by the event look at the flag, and with the order reversed
  // wait_for() could wake and still return false.
  impl_->raised.store(true);
  std::uint64_t one = 1;
  (void)!::write(impl_->event.get(), &one, sizeof one);
}

void StopSignal::clear() {
  impl_->raised.store(false);
  std::uint64_t n;
  // One read takes the whole count and sets it to zero: after three raises the first read yields 3
  // and the second fails, which ends the loop. Flag and event are reset in two steps, so no
  // raise() may run at the same time.
  while (::read(impl_->event.get(), &n, sizeof n) > 0) {
  }
}

bool StopSignal::raised() const { return impl_->raised.load(); }

bool StopSignal::wait_for(milliseconds d) const {
  if (raised()) return true;
  pollfd p{impl_->event.get(), POLLIN, 0};
  while (::poll(&p, 1, timeout_ms(d)) < 0 && errno == EINTR) {
  }
  // The flag decides, not poll's result, so a wait that ran out returns false unless the signal
  // was raised just then.
  return raised();
}

namespace {

// Waits until `fd` is ready for `events`, the stop signal is raised or the
// time-out passes.
Result<void> wait_ready(int fd, short events, const StopSignal* stop, std::optional<milliseconds> timeout) {
  for (;;) {
    if (stop && stop->raised()) return Error("stopping");
    // Without a stop signal the second entry is -1 and the count passed to poll is 1, so just the
    // descriptor itself is watched.
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->impl().event.get() : -1, POLLIN, 0}};
    const int n = ::poll(p, stop ? 2 : 1, timeout_ms(timeout));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error());
    }
    // Looked at before the other results, so stopping wins over a descriptor that became ready or
    // a time-out that passed at the same moment.
    if (stop && stop->raised()) return Error("stopping");
    // TcpListenerImpl::accept() recognises this text to tell a time-out from a failure; the two
    // must stay the same.
    if (n == 0) return Error("timed out");
    // An error or a hang-up counts as ready too, even when it wasn't asked for: the caller's next
    // system call then reports what happened.
    if (p[0].revents) return {};
  }
}

// The descriptor given must be non-blocking. On a blocking one recv and send would wait by
// themselves, deaf to the stop signal and the idle time-out, and the waits below would not be
// reached.
class SocketConnection final : public Connection {
 public:
  SocketConnection(Fd fd, const StopSignal* stop) : fd_(std::move(fd)), stop_(stop) {}

  Result<std::size_t> read_some(char* buf, std::size_t size) override {
    for (;;) {
      if (stop_ && stop_->raised()) return Error("stopping");
      // Reading comes before waiting, so bytes that are already here cost no poll. A result of 0
      // is the end of input and is passed on as it is.
      const ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(os_error());
      TAVRO_CHECK(wait_ready(fd_.get(), POLLIN, stop_, idle_));
    }
  }

  tavro::Status write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (stop_ && stop_->raised()) return Error("stopping");
      // MSG_NOSIGNAL: a client that went away must not kill TeamSpeak.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        // The system may take part of the bytes: when 4 of 10 are taken, the next round sends the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(os_error());
      // The idle time-out limits each wait for room, not the whole write, so a slow reader that
      // keeps taking bytes isn't cut off.
      TAVRO_CHECK(wait_ready(fd_.get(), POLLOUT, stop_, idle_));
    }
    return {};
  }

  void set_idle_timeout(std::optional<milliseconds> timeout) override { idle_ = timeout; }

  Result<std::optional<std::size_t>> read_arrived(char* buf, std::size_t size) override {
    for (;;) {
      // The two empty results differ: none means nothing has come yet, while 0 means the peer has
      // ended its side, which FirstLines::read() takes as the end of the line. The stop signal
      // isn't looked at here; FirstLines asks the listener for it.
      const ssize_t n = ::recv(fd_.get(), buf, size, MSG_DONTWAIT);
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return Error(os_error());
    }
  }

  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  // Not owned, and null for the client ends, whose waits end by the idle time-out alone or,
  // without one, when the socket is ready.
  const StopSignal* stop_;
  std::optional<milliseconds> idle_;
};

std::optional<fs::path> control_socket_path(std::string_view name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value is treated like a missing one. With /run/user/1000 and the name
  // "tavro-radio" the path is /run/user/1000/tavro-radio.sock.
  if (!dir || dir[0] != '/') return std::nullopt;
  return fs::path(dir) / (std::string(name) + ".sock");
}

// The runtime folder must be the user's own and closed to everyone else,
// or the socket would not be private.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  // The mask covers all rights of group and others: mode 0700 passes, while 0750 leaves 050 and is
  // refused.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

Result<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Equal length is refused as well, because the closing zero byte needs a place; it comes from
  // the zeroed structure, not from the copy.
  if (path.native().size() >= sizeof a.sun_path) return Error("the socket path is too long");
  std::memcpy(a.sun_path, path.c_str(), path.native().size());
  return a;
}

class UnixListener final : public LocalListener {
 public:
  UnixListener(Fd fd, fs::path path, struct stat bound, const StopSignal& stop)
      : fd_(std::move(fd)), path_(std::move(path)), bound_(bound), stop_(stop) {}

  ~UnixListener() override {
    // Remove the socket file only while it is still the one bound here.
    struct stat now {};
    // Device and inode together identify a file. If another plugin has since put its own socket at
    // this path they differ, and its file is left alone.
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_.st_dev && now.st_ino == bound_.st_ino)
      ::unlink(path_.c_str());
  }

  Result<std::unique_ptr<Connection>> accept() override {
    for (;;) {
      TAVRO_CHECK(wait_ready(fd_.get(), POLLIN, &stop_, std::nullopt));
      Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c.ok()) {
        // A client can vanish between the poll and the accept. That is no fault of the listener,
        // so it waits for the next one.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return Error(os_error());
      }
      // Only the user who runs TeamSpeak may drive the capture.
      ucred peer{};
      socklen_t len = sizeof peer;
      // The kernel supplies the peer's user, so the client can't choose it. A refused client is
      // closed as `c` leaves scope, and the loop goes on.
      if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) continue;
      return std::unique_ptr<Connection>(std::make_unique<SocketConnection>(std::move(c), &stop_));
    }
  }

  bool fatal() const override { return false; }

 private:
  Fd fd_;
  fs::path path_;
  struct stat bound_;
  const StopSignal& stop_;
};

Result<Fd> unix_socket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return Error(os_error());
  return fd;
}

bool someone_listens(const sockaddr_un& a) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A socket file whose process has ended refuses connections, so success means a live listener.
  // That listener sees a client which leaves at once.
  return probe.ok() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

class TcpListenerImpl final : public TcpListener {
 public:
  TcpListenerImpl(Fd fd, std::uint16_t port, const StopSignal* stop) : fd_(std::move(fd)), port_(port), stop_(stop) {}

  std::uint16_t port() const override { return port_; }

  Result<std::optional<Accepted>> accept(std::optional<milliseconds> wait) override {
    auto ready = wait_ready(fd_.get(), POLLIN, stop_, wait);
    if (!ready) {
      // Running out of time is an ordinary outcome for this method, so the error from wait_ready()
      // becomes an empty result.
      if (ready.error().message() == "timed out") return std::optional<Accepted>();
      return std::move(ready).error();
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Fd c(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.ok()) {
      // A connection that went away before it could be taken gives none at once, so none does not
      // prove that the whole wait has passed.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return std::optional<Accepted>();
      return Error(os_error());
    }
    Accepted a;
    a.loopback_peer = is_loopback_peer(peer);
    a.connection = std::make_unique<SocketConnection>(std::move(c), stop_);
    return std::optional<Accepted>(std::move(a));
  }

  std::vector<bool> wait_for_activity(std::span<Connection* const> connections,
                                      std::optional<milliseconds> wait) override {
    // Entry i belongs to connection i; the listener and the stop event come after them. The
    // results are read back by index, so this order must hold.
    std::vector<pollfd> fds;
    fds.reserve(connections.size() + 2);
    // -1 (not watched) for a connection that isn't a socket of ours.
    for (Connection* c : connections) {
      auto* s = dynamic_cast<SocketConnection*>(c);
      fds.push_back({s ? s->fd() : -1, POLLIN, 0});
    }
    fds.push_back({fd_.get(), POLLIN, 0});
    if (stop_) fds.push_back({stop_->impl().event.get(), POLLIN, 0});
    // An interrupted wait just ends early: the caller looks again.
    const bool waited = ::poll(fds.data(), fds.size(), timeout_ms(wait)) >= 0;
    std::vector<bool> ready(connections.size());
    // If only the second of three connections has bytes, the result is false, true, false. When
    // poll itself failed its entries say nothing, so all are marked and the caller reads each
    // without waiting.
    for (std::size_t i = 0; i < connections.size(); ++i) ready[i] = !waited || fds[i].fd < 0 || fds[i].revents != 0;
    return ready;
  }

  bool stopping() const override { return stop_ && stop_->raised(); }

 private:
  Fd fd_;
  std::uint16_t port_;
  const StopSignal* stop_;
};

}  // namespace

Result<std::unique_ptr<LocalListener>> LocalListener::open(const StopSignal& stop, std::string_view name) {
  auto path = control_socket_path(name);
  if (!path) return Error("XDG_RUNTIME_DIR is not set");
  if (!private_folder(path->parent_path())) return Error("XDG_RUNTIME_DIR is not private");
  TAVRO_TRY(sockaddr_un address, unix_address(*path));
  TAVRO_TRY(Fd fd, unix_socket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Only an address in use leads to the probe and the takeover; after any other failure the file
    // at that path is not touched.
    if (errno != EADDRINUSE) return Error(os_error());
    // Another running plugin keeps it; a file left by one that ended is
    // taken over.
    if (someone_listens(address)) return Error("another TeamSpeak serves the radio control already");
    ::unlink(path->c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Error(os_error());
  }
  struct stat bound {};
  // Until listen runs, connections are refused, so nobody can connect under the wider permissions
  // the file may have had from bind. The file's identity is recorded for the destructor, which
  // removes the file by it.
  if (::chmod(path->c_str(), 0600) != 0 || ::lstat(path->c_str(), &bound) != 0 || ::listen(fd.get(), 4) != 0) {
    const std::string err = os_error();
    ::unlink(path->c_str());
    return Error(err);
  }
  return std::unique_ptr<LocalListener>(std::make_unique<UnixListener>(std::move(fd), *path, bound, stop));
}

Result<std::unique_ptr<TcpListener>> TcpListener::bind_loopback(std::uint16_t port, const StopSignal* stop,
                                                                ListenStep* failed) {
  auto fail = [&](ListenStep step) {
    if (failed) *failed = step;
    return Error(os_error());
  };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The steps have no value of their own for making the socket or for listening, so both are
  // reported as bind.
  if (!fd.ok()) return fail(ListenStep::bind);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a restart within TIME_WAIT
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), kTcpBacklog) != 0)
    return fail(ListenStep::bind);
  socklen_t len = sizeof a;
  // Overwrites the address with the real one: for port 0 this is where the port chosen by the
  // system becomes known.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(ListenStep::port);
  // Accepting must not block: a client that leaves after poll has reported it would otherwise hold
  // the thread in accept4, out of the stop signal's reach.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(ListenStep::mode);
  return std::unique_ptr<TcpListener>(std::make_unique<TcpListenerImpl>(std::move(fd), ntohs(a.sin_port), stop));
}

Result<std::unique_ptr<Connection>> connect_local_control(std::string_view name) {
  auto path = control_socket_path(name);
  if (!path) return Error("XDG_RUNTIME_DIR is not set");
  TAVRO_TRY(sockaddr_un address, unix_address(*path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Error(os_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Error(os_error());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Connection>(std::make_unique<SocketConnection>(std::move(fd), nullptr));
}

Result<std::unique_ptr<Connection>> connect_loopback(std::uint16_t port, milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return Error(os_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return Error(os_error());
    // A connect in progress makes the socket writable when it succeeds and when it fails, so
    // readiness alone proves nothing and SO_ERROR below gives the outcome. That error arrives as a
    // value, not in errno, hence the explicit argument.
    TAVRO_CHECK(wait_ready(fd.get(), POLLOUT, nullptr, timeout));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error(os_error(err));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Connection>(std::make_unique<SocketConnection>(std::move(fd), nullptr));
}

// ---- HTTP through libcurl

namespace {

// Each request makes and frees its own curl handle, so the atomic cancel flag is the one thing
// requests share and cancel() can be called from another thread while one runs.
class CurlTransport final : public ServiceTransport {
 public:
  Result<TransportReply> request(const TransportRequest& r) override {
    TAVRO_TRY(WebAddress address, split_url(r.url));
    (void)address;
    if (cancelled_.load()) return Error("TeamSpeak is closing");
    CURL* curl = curl_easy_init();
    if (!curl) return Error("couldn't start an HTTP request");
    curl_slist* headers = nullptr;
    if (r.token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *r.token).c_str());
    // curl adds a form content type and "Expect" to POSTs unless told not to.
    headers = curl_slist_append(headers, r.content_type ? ("Content-Type: " + *r.content_type).c_str() : "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");

    // curl keeps pointers to this record and to the error buffer. Both live on the stack, which
    // works because the transfer runs to its end, and the handle is freed, before this method
    // returns.
    Transfer t{this, {}, false};
    char error[CURL_ERROR_SIZE] = {};
    const long total_ms = static_cast<long>(std::min<std::int64_t>(r.timeout.count(), 2147483647));
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // Keeps curl from using signals for its time-outs; signals would affect the whole TeamSpeak
    // process and its other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(total_ms, kMaxConnectWait.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
    if (r.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // The length is given explicitly because a body may contain zero bytes, at which curl would
      // otherwise stop. curl doesn't copy the body, so `r` must stay unchanged until the transfer
      // ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
    } else if (r.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlTransport::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // curl calls the progress function only with this switched off, and without those calls
    // cancel() would not reach a running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlTransport::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // Asked first, because curl reports a body cut short by on_body() as a plain write error,
    // which would hide the real reason.
    if (t.too_much) return Error("Ostrel's server sent far too much");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("TeamSpeak is closing");
    if (rc != CURLE_OK) return Error(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    // Any HTTP status is a reply, 401 and 500 included; errors are for transfers that didn't
    // complete.
    return TransportReply{static_cast<std::uint16_t>(status), std::move(t.body)};
  }

  // The flag is not lowered again: a running request ends at its next progress call, and later
  // ones fail before they start.
  void cancel() override { cancelled_.store(true); }

 private:
  struct Transfer {
    CurlTransport* self;
    std::string body;
    bool too_much;
  };

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    // Checked before appending, so the body kept never exceeds the limit; a reply of exactly that
    // size is still accepted.
    if (t->body.size() + bytes > kMaxReplyBody) {
      t->too_much = true;
      return 0;  // ends the transfer
    }
    t->body.append(data, bytes);
    return bytes;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->self->cancelled_.load() ? 1 : 0;
  }

  std::atomic<bool> cancelled_{false};
};

}  // namespace

Result<std::unique_ptr<ServiceTransport>> open_http_session() {
  static std::once_flag once;
  // The outcome is kept, so a failed set-up is reported by every later call too, without being
  // tried again.
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error(curl_easy_strerror(init));
  return std::unique_ptr<ServiceTransport>(std::make_unique<CurlTransport>());
}

// ---- the token file

namespace {

std::optional<fs::path> config_folder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h) / ".config";
  return std::nullopt;
}

// One file per service address, readable by the user only, named by the
// digest of the credential's name.
class TokenFile final : public TokenStore {
 public:
  explicit TokenFile(std::optional<fs::path> path) : path_(std::move(path)) {}

  std::optional<std::string> load() override {
    if (!path_) return std::nullopt;
    std::ifstream in(*path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    std::string token = s.str();
    // An empty or damaged file counts as not signed in. The bytes are otherwise used as they are,
    // which matches save(), as it adds no line end.
    if (token.empty() || !text::is_utf8(token)) return std::nullopt;
    return token;
  }

  tavro::Status save(const std::string& token) override {
    if (!path_) return Error("couldn't save the sign-in: no home folder");
    auto failed = [&](int err) {
      return Error("couldn't save the sign-in in " + path_->string() + " (" + os_error(err) + ")");
    };
    const fs::path dir = path_->parent_path();
    // Makes at most two levels, such as /home/a/.config and then /home/a/.config/tavro_radio;
    // whatever lies above must exist. Folders that are already there are fine.
    if (::mkdir(dir.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    // The temporary file lies in the target's own folder because a rename can't cross file
    // systems.
    std::string temp = (dir / ".token-XXXXXX").string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
    if (!fd.ok()) return failed(errno);
    std::string_view rest = token;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed(err);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The bytes are forced to disk before the rename gives them the final name, so a crash leaves
    // the old token or the whole new one, not a partly written file.
    if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path_->c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return failed(err);
    }
    return {};
  }

  void remove() override {
    if (path_) ::unlink(path_->c_str());
  }

 private:
  std::optional<fs::path> path_;
};

}  // namespace

std::unique_ptr<TokenStore> credential_store(const std::string& service_address) {
  std::optional<fs::path> path;
  // Without a folder the store still works as an object: load() finds nothing, save() fails with a
  // message and remove() does nothing. The digest turns any address into 64 hex digits, free of
  // slashes.
  if (auto dir = config_folder())
    path = *dir / "tavro_radio" / ("token-" + text::hex_lower(sha256(credential_target(service_address))));
  return std::make_unique<TokenFile>(std::move(path));
}

// ---- small things

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // A call may deliver fewer bytes than asked for, so the loop continues behind those already
    // there.
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(os_error());
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

tavro::Status open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // No shell is involved: the address is one argument, and characters such as & or ; in it have no
  // special meaning. The error is the return value, not errno.
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Error("couldn't open the browser (" + os_error(rc) + ")");
  // Reaped in the background: the opener may run as long as the browser.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void show_notice(const std::string& text) {
  std::fprintf(stderr, "Tavro radio transcripts: %s\n", text.c_str());
  const char* sink = std::getenv("TAVRO_RADIO_NOTICE_FILE");
  if (!sink || !*sink) return;
  const std::string line =
      nlohmann::json(text::utf8_lossy(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Appending puts each notice behind what is already there. Line breaks inside the text are
  // escaped by the JSON form, which keeps one notice to one line.
  Fd fd(::open(sink, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.ok()) (void)!::write(fd.get(), line.data(), line.size());
}

std::optional<fs::path> plugin_dir() {
  Dl_info info{};
  // Looking up this function's own address finds the library that contains it, not TeamSpeak's
  // program file.
  if (::dladdr(reinterpret_cast<const void*>(&plugin_dir), &info) == 0 || !info.dli_fname) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::absolute(info.dli_fname, ec);
  if (ec || !file.has_parent_path() || file.parent_path() == file) return std::nullopt;
  return file.parent_path();
}

// Code of the library can still be running after the plugin is shut down, such as the detached
// thread that waits for the browser opener; unmapping the library would take the code away from
// under it. If the library's own file name can't be found, nothing is pinned.
void pin_module() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&pin_module), &info) == 0 || !info.dli_fname) return;
  // The handle is kept for ever on purpose: the library stays mapped.
  (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace tavro::radio
