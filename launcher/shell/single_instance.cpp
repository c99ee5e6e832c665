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

#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/platform/files.h"

namespace tavro::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHandover = 1 << 20;  // far above any real argument list
constexpr int kPeerTimeoutSeconds = 5;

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

void set_timeouts(int fd) {
  timeval tv{kPeerTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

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
// acknowledgement.
Status hand_over(int fd, const Handover& own) {
  if (!peer_is_this_user(fd)) return Error("the running launcher belongs to another user");
  // The hand-over is JSON text: bytes that are not UTF-8 travel as U+FFFD
  // instead of stopping the hand-over, which would leave two launchers running.
  Handover readable{{}, text::utf8_lossy(own.cwd)};
  for (const auto& arg : own.args) readable.args.push_back(text::utf8_lossy(arg));
  auto text = json::to_compact(readable);
  if (!text) return text.error();
  if (!write_all(fd, *text) || ::shutdown(fd, SHUT_WR) != 0)
    return os_error("couldn't hand the arguments to the running launcher");
  auto ack = read_to_end(fd, 16);
  if (!ack || *ack != "ok\n") return Error("the running launcher didn't answer");
  return {};
}

}  // namespace

fs::path instance_dir() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && fs::path(rt).is_absolute())
    return fs::path(rt) / "gg.tavro.launcher";
  return fs::path("/tmp") / ("gg.tavro.launcher-" + std::to_string(getuid()));
}

Result<InstanceClaim> claim_instance(const fs::path& dir, const Handover& own) {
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
  set_timeouts(client.fd);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (auto st = hand_over(client.fd, own); !st) return st.error();
    return InstanceClaim{};
  }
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
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(server.fd, 8) != 0)
    return os_error("couldn't listen on " + socket_path.string());
  return InstanceClaim{std::make_unique<InstanceServer>(server.release(), socket_path)};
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

void InstanceServer::serve(std::function<void(Handover)> on_handover) {
  thread_ = std::thread([this, on_handover = std::move(on_handover)] {
    core::guard_thread("second launch", [&] { accept_loop(on_handover); });
  });
}

void InstanceServer::accept_loop(const std::function<void(Handover)>& on_handover) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    Fd peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.fd < 0) continue;
    if (!peer_is_this_user(peer.fd)) continue;
    set_timeouts(peer.fd);
    auto text = read_to_end(peer.fd, kMaxHandover);
    if (!text) continue;
    auto handover = json::from_text<Handover>(*text);
    if (!handover) continue;
    write_all(peer.fd, "ok\n");
    on_handover(std::move(*handover));
  }
}

}  // namespace tavro::shell
