#include "launcher/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/platform/files.h"
#include "launcher/platform/waiting_peers.h"

namespace tavro::shell {

namespace fs = std::filesystem;

namespace {

// Far above any real argument list (a link and a few paths), and the cap of
// the launcher's other listeners: a peer that sends more is closed after
// that much is read, so peers that pump bytes cost little each.
constexpr std::size_t kMaxHandover = 64 * 1024;
// Peers served at once; when more arrive, the one that has waited longest
// makes room (a real second start speaks the moment it connects).
constexpr std::size_t kMaxPeers = 16;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

Error os_error(const std::string& what, int err = errno) {
  return Error(what).caused_by(platform::os_error_text(err));
}

// Bounds each blocking wait of the second start: the connect (when the
// running start's queue is full), each write and each read.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Error unanswered() { return Error("the running launcher didn't answer"); }

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; nothing when it sends too much, errs
// or stalls.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

Status private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error("couldn't create " + dir.string());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return os_error("couldn't check " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return Error(dir.string() + " is not a folder private to this user");
  return {};
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Hands `own` over on a connected socket and waits for the running start's
// acknowledgement; the failure says the running start didn't take it.
Status hand_over(int fd, const Handover& own) {
  // The hand-over is JSON text: bytes that are not UTF-8 travel as U+FFFD
  // instead of stopping the hand-over, which would leave two launchers running.
  Handover readable{{}, text::utf8_lossy(own.cwd)};
  for (const auto& arg : own.args) readable.args.push_back(text::utf8_lossy(arg));
  auto text = json::to_compact(readable);
  if (!text) return text.error();
  if (!write_all(fd, *text) || ::shutdown(fd, SHUT_WR) != 0) return unanswered();
  auto ack = read_to_end(fd, 16);
  if (!ack || *ack != "ok\n") return unanswered();
  return {};
}

}  // namespace

fs::path instance_dir() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && fs::path(rt).is_absolute())
    return fs::path(rt) / "gg.tavro.launcher";
  return fs::path("/tmp") / ("gg.tavro.launcher-" + std::to_string(getuid()));
}

Result<InstanceClaim> claim_instance(const fs::path& dir, const Handover& own,
                                     std::chrono::milliseconds answer_timeout) {
  if (auto st = private_dir(dir); !st) return st.error();
  fs::path socket_path = dir / "instance.sock";
  sockaddr_un addr = socket_address(socket_path);
  if (socket_path.string().size() >= sizeof addr.sun_path) return Error(socket_path.string() + " is too long");

  // Starts that race each other decide one at a time.
  Fd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return os_error("couldn't open the instance lock");
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return os_error("couldn't take the instance lock");

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return os_error("couldn't create a socket");
  set_timeouts(client.fd, answer_timeout);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (!peer_is_this_user(client.fd)) return Error("the running launcher belongs to another user");
    // Someone listens: whatever becomes of the hand-over, a launcher runs.
    InstanceClaim claim;
    if (auto st = hand_over(client.fd, own); !st) claim.unanswered = st.error();
    return claim;
  }
  // A full queue of connections that didn't clear in time: a start listens.
  if (errno == EAGAIN || errno == ETIMEDOUT) return InstanceClaim{nullptr, unanswered()};
  if (errno != ECONNREFUSED && errno != ENOENT) return os_error("couldn't reach the running launcher");

  // Nobody listens: a socket file left behind by a start that died is ours.
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error(socket_path.string() + " is not a socket");
    if (::unlink(socket_path.c_str()) != 0) return os_error("couldn't remove the stale " + socket_path.string());
  }
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd < 0) return os_error("couldn't create a socket");
  if (::bind(server.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return os_error("couldn't listen on " + socket_path.string());
  // The longest queue the system gives: a second start's connect waits
  // while it is full, so local peers that connect again as fast as they are
  // dropped must not keep it full.
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(server.fd, SOMAXCONN) != 0)
    return os_error("couldn't listen on " + socket_path.string());
  return InstanceClaim{std::make_unique<InstanceServer>(server.release(), socket_path), std::nullopt};
}

InstanceServer::InstanceServer(int fd, fs::path socket_path) : fd_(fd), socket_path_(std::move(socket_path)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

InstanceServer::~InstanceServer() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  ::unlink(socket_path_.c_str());
  ::close(fd_);
  for (int w : wake_)
    if (w >= 0) ::close(w);
}

void InstanceServer::serve(std::function<void(Handover)> on_handover, ServeOptions options) {
  thread_ = std::thread([this, on_handover = std::move(on_handover), options = std::move(options)] {
    core::guard_thread("second launch", [&] { accept_loop(on_handover, options); });
  });
}

void InstanceServer::accept_loop(const std::function<void(Handover)>& on_handover, const ServeOptions& options) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return;
  platform::WaitingPeers peers(
      {kMaxPeers, kMaxHandover, options.peer_timeout, platform::WaitingPeers::Until::end_of_stream});
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    peers.watch(fds);
    // With peers waiting, their deadlines are looked at every 100 ms.
    if (::poll(fds.data(), fds.size(), peers.empty() ? -1 : 100) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    // The time after the wait, which may have lasted hours: a peer taken now
    // has its whole time from now on.
    const auto now = options.now();
    peers.read(fds.data() + 2, now);
    peers.accept(fd_, now, peer_is_this_user);

    for (const auto& peer : peers.take_complete()) {
      auto handover = json::from_text<Handover>(peer.message());
      if (!handover) continue;
      peer.answer("ok\n");  // three bytes always fit a new connection's buffer
      on_handover(std::move(*handover));
    }
  }
}

}  // namespace tavro::shell
