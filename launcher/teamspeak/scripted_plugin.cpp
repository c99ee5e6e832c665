/*
 * Plays the other end of the relay's socket for tests: a plugin that follows a script, a listener
 * under another user and a stream of short connections. ScriptedPlugin works on a thread of the
 * test process and shares its script, audio and recorded lines with the test under `lock_`.
 * ChildListener and ChurnFlood fork, because a process can take on another user without changing
 * the test's own; the first sends its port and then what it received through a pipe, the second
 * counts in shared memory. Their destructors kill and reap the children still running.
 */
#include "launcher/teamspeak/scripted_plugin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>
#include <utility>

namespace tavro::teamspeak::test {

// Binds to port 0, so the system picks a free port, and reads it back with getsockname().
// Listening begins before the thread starts, so a client may connect as soon as the constructor
// returns; it waits in the queue until serve() accepts it.
ScriptedPlugin::ScriptedPlugin(std::string key, bool dual_stack) : key_(std::move(key)) {
  // With IPV6_V6ONLY off, the one IPv6 socket also takes IPv4 clients, whose addresses then appear
  // in their mapped form.
  if (dual_stack) {
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  } else {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ::listen(listener_, 4);
  thread_ = std::thread([this] { serve(); });
}

// Wakes the thread from whichever call it is blocked in: the shutdown of the client ends recv(),
// that of the listener ends accept4(). The listener is closed after the join, so its number can't
// be given to another file while the thread still uses it.
ScriptedPlugin::~ScriptedPlugin() {
  {
    // serve() closes the client under this lock too, so `client_` can't turn into a stale number
    // between the check and the shutdown.
    std::lock_guard g(lock_);
    stopping_ = true;
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

// Takes effect from the next line received; an empty script leaves the built-in answers alone in
// charge.
void ScriptedPlugin::script(Script s) {
  std::lock_guard g(lock_);
  script_ = std::move(s);
}

void ScriptedPlugin::audio(std::uint64_t samples, std::uint64_t chunks) {
  std::lock_guard g(lock_);
  samples_ = samples;
  chunks_ = chunks;
}

std::vector<std::string> ScriptedPlugin::lines() const {
  std::lock_guard g(lock_);
  return lines_;
}

// Returns the lines and empties the record in one step under the lock, so a line arriving
// meanwhile ends up in this call or the next.
std::vector<std::string> ScriptedPlugin::take_lines() {
  std::lock_guard g(lock_);
  return std::exchange(lines_, {});
}

int ScriptedPlugin::connections() const {
  std::lock_guard g(lock_);
  return connections_;
}

// Counts raw bytes as they arrive, including the KEY line and unfinished lines, neither of which
// is in lines().
std::size_t ScriptedPlugin::bytes_received() const {
  std::lock_guard g(lock_);
  return bytes_;
}

// Records the line, then asks the script. Its nullopt falls through to the built-in answers, while
// an empty string is an answer too: serve() then sends nothing.
std::string ScriptedPlugin::answer(const std::string& line) {
  std::unique_lock g(lock_);
  lines_.push_back(line);
  if (script_) {
    // The script runs as a copy and without the lock, so it may call lines() or audio() on this
    // plugin without a deadlock, and may be replaced meanwhile.
    Script s = script_;
    g.unlock();
    if (auto scripted = s(line)) return *scripted;
    g.lock();
  }
  if (line == "HELLO") return "TAVRO-RADIO 1 0.2.0\n";
  if (line.starts_with("ARM ") || line == "DISARM") return "OK\n";
  if (line.starts_with("CUT ")) {
    // The window asked for plays no part: any CUT gets the amount set by audio().
    std::string out = "PCM " + std::to_string(samples_) + " " + std::to_string(chunks_) + "\n";
    // Low byte first: 0xe8 + 0x03 * 256 = 232 + 768 = 1000. The length is given so that exactly
    // two bytes are added for a sample.
    for (std::uint64_t i = 0; i < samples_; ++i) out += std::string("\xe8\x03", 2);  // 1000
    return out;
  }
  return "ERR unknown request\n";
}

// Serves one connection at a time; a second client stays in the listener's queue until the first
// is gone. Connections are counted when accepted, before a key is seen.
void ScriptedPlugin::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard g(lock_);
      // Catches a client accepted just as the destructor began: `client_` wasn't set yet, so
      // nobody would shut this one down and the join would hang.
      if (stopping_) {
        ::close(fd);
        return;
      }
      client_ = fd;
      ++connections_;
    }
    // What arrived after the last newline. TCP may split a line or bring several at once, so lines
    // are cut out of this and not out of single reads.
    std::string pending;
    bool keyed = false;
    char buf[4096];
    for (bool open = true; open;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard g(lock_);
        bytes_ += static_cast<std::size_t>(n);
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t eol; open && (eol = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        std::string reply;
        // The first line of a connection has to be the key. A wrong one is answered and ends the
        // connection, and lines already waiting behind it are dropped because the loop also checks
        // `open`.
        if (!keyed) {
          keyed = line == "KEY " + key_;
          reply = keyed ? "OK\n" : "ERR bad key\n";
          open = keyed;
        } else {
          reply = answer(line);
        }
        // MSG_NOSIGNAL turns a client that has already gone into a failed send; without it SIGPIPE
        // could end the test process.
        if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    std::lock_guard g(lock_);
    client_ = -1;
    ::close(fd);
  }
}

namespace {

// Raw calls only, as after a fork of a threaded process.
[[noreturn]] void run_child_listener(unsigned uid, int connections, int report) {
  // Groups and gid come before the uid, as the right to change them goes away with root. An exit
  // code of its own for each failing step lets the parent tell a failure from a clean end.
  if (uid != ::geteuid() && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, uid) != 0 ||
                             ::syscall(SYS_setuid, uid) != 0))
    ::_exit(2);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ::_exit(3);
  // The port goes first, as two bytes in network order; the constructor reads exactly these, and
  // whatever follows in the pipe came from clients.
  if (::write(report, &addr.sin_port, sizeof addr.sin_port) != sizeof addr.sin_port) ::_exit(4);
  // Gives up after 60 s without a word, so a test that never connects can't
  // leave it behind.
  for (int i = 0; i < connections; ++i) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) ::_exit(5);
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) ::_exit(6);
    char buf[4096];
    for (;;) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 60000) != 1) ::_exit(7);
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(report, buf, static_cast<std::size_t>(n)) != n) ::_exit(8);
    }
    ::close(fd);
  }
  ::_exit(0);
}

}  // namespace

// Blocks until the child has written its port or ended. The parent has to close its copy of the
// write end, or the pipe would have no end for it to read and both this read and received() could
// wait forever. If the child fails early, `port_` isn't set.
ChildListener::ChildListener(unsigned uid, int connections) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    run_child_listener(uid, connections, fds[1]);
  }
  ::close(fds[1]);
  report_ = fds[0];
  if (pid_ < 0) return;
  std::uint16_t port = 0;
  if (::read(report_, &port, sizeof port) == sizeof port) port_ = ntohs(port);
}

// Reads until the child exits, so it returns once the agreed number of connections has come and
// gone. Works once: the child is reaped here and `pid_` reset, which also keeps the destructor
// from signalling a number that may belong to another process.
std::optional<std::string> ChildListener::received() {
  if (report_ < 0 || pid_ <= 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(report_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // An empty string thus means that the clients connected and sent nothing, while a child that
  // gave up yields nullopt.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

ChildListener::~ChildListener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) ::close(report_);
}

namespace {

// Lives in memory shared by the test and its children, hence the atomics: several processes add at
// the same time while the test reads.
struct FloodCounters {
  std::atomic<std::uint64_t> tried{0};
  std::atomic<std::uint64_t> out_of_ports{0};
};

// Raw calls only, as after a fork of a threaded process. `held` is the
// parent's array, this process's own after the fork.
[[noreturn]] void run_churn(unsigned uid, std::uint16_t port, double per_second, int* held, int count,
                            FloodCounters* counters) {
  // Nothing of the test's: a socket held here too wouldn't close when the
  // test closes it.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  if (uid != ::geteuid() && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, uid) != 0 ||
                             ::syscall(SYS_setuid, uid) != 0))
    ::_exit(2);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Each connection stays open while the next few are made (a few
  // milliseconds), as a client that says nothing and gives up would.
  for (int i = 0; i < count; ++i) held[i] = -1;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (std::uint64_t made = 0;;) {
    // Zero means no pacing. Otherwise the count is held to the time passed: at 1000 a second, 250
    // may have been made after 0.25 s. A process that fell behind goes on without a pause until it
    // has caught up.
    if (per_second > 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
      if (static_cast<double>(made) >= elapsed * per_second) {
        timespec pause{0, 50'000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
    }
    // On loopback the handshake is done within the connect, if the
    // listener's queue has room.
    int& fd = held[made % static_cast<std::uint64_t>(count)];
    if (fd >= 0) ::close(fd);
    // Non-blocking, so a listener with a full queue doesn't hold up the pace; a connect still in
    // progress isn't counted as out of ports.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ::_exit(3);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRNOTAVAIL)
      counters->out_of_ports.fetch_add(1);
    ++made;
    counters->tried.fetch_add(1);
  }
}

}  // namespace

// Shares the rate among the processes, as a double so that 10 a second over 4 processes stays 2.5.
// If the mapping fails, no child is started and both counts read 0.
ChurnFlood::ChurnFlood(unsigned uid, std::uint16_t port, unsigned per_second, int processes, int held) {
  counters_ = ::mmap(nullptr, sizeof(FloodCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (counters_ == MAP_FAILED) {
    counters_ = nullptr;
    return;
  }
  auto* counters = new (counters_) FloodCounters;
  // Allocated before the fork, since a child shouldn't allocate; each child then writes to its own
  // copy. At least one slot, as its size is used as a divisor.
  std::vector<int> ring(static_cast<std::size_t>(std::max(held, 1)));
  for (int i = 0; i < processes; ++i) {
    const int pid = ::fork();
    if (pid == 0)
      run_churn(uid, port, static_cast<double>(per_second) / processes, ring.data(), static_cast<int>(ring.size()),
                counters);
    if (pid > 0) pids_.push_back(pid);
  }
}

// Signals all children before waiting for the first, so none goes on while another is reaped.
ChurnFlood::~ChurnFlood() {
  for (int pid : pids_) ::kill(pid, SIGKILL);
  for (int pid : pids_) ::waitpid(pid, nullptr, 0);
  if (counters_) ::munmap(counters_, sizeof(FloodCounters));
}

// Counts attempts, including those that found no free port or were still in progress.
std::uint64_t ChurnFlood::connections() const {
  return counters_ ? static_cast<const FloodCounters*>(counters_)->tried.load() : 0;
}

std::uint64_t ChurnFlood::out_of_ports() const {
  return counters_ ? static_cast<const FloodCounters*>(counters_)->out_of_ports.load() : 0;
}

}  // namespace tavro::teamspeak::test
