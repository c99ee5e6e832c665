#include "launcher/shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects hand-overs from the accepting thread.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Handover> all;

  void add(Handover h) {
    std::lock_guard g(lock);
    all.push_back(std::move(h));
    changed.notify_all();
  }
  // Waits for the n-th hand-over, which the claim's acknowledgement has
  // already promised; the bound only keeps a broken build from hanging.
  bool wait_for(std::size_t n) {
    std::unique_lock g(lock);
    return changed.wait_for(g, std::chrono::seconds(30), [&] { return all.size() >= n; });
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SingleInstance, TheSecondStartHandsItsArgumentsToTheFirst) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"/opt/tavro"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_FALSE(first->handed_over());
  Received got;
  first->server->serve([&](Handover h) { got.add(std::move(h)); });

  Handover second{{"/opt/tavro", "tavro://join?server=7", "é ünïcode"}, "/home/p"};
  auto claim = claim_instance(dir, second);
  ASSERT_TRUE(claim.ok()) << claim.error().to_string();
  EXPECT_TRUE(claim->handed_over());
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.all[0].args, second.args);
  EXPECT_EQ(got.all[0].cwd, "/home/p");

  auto third = claim_instance(dir, Handover{{"/opt/tavro"}, "/"});
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->handed_over());
  ASSERT_TRUE(got.wait_for(2));
}

TEST(SingleInstance, ArgumentsThatAreNotUtf8AreStillHandedOver) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"/opt/tavro"}, "/"});
  ASSERT_TRUE(first.ok());
  Received got;
  first->server->serve([&](Handover h) { got.add(std::move(h)); });

  auto second = claim_instance(dir, Handover{{"/opt/tavro", "caf\xe9.txt", "tavro://join?server=7"}, "/home/\xff"});
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(second->handed_over());
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.all[0].args, (std::vector<std::string>{"/opt/tavro", "caf\uFFFD.txt", "tavro://join?server=7"}));
  EXPECT_EQ(got.all[0].cwd, "/home/\uFFFD");
}

// A local peer connected to the instance socket that says nothing.
int idle_peer(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The second start's hand-over with `idle` peers already connected.
void hand_over_past_idle_peers(int idle_count) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"/opt/tavro"}, "/"});
  ASSERT_TRUE(first.ok());
  Received got;
  first->server->serve([&](Handover h) { got.add(std::move(h)); });
  std::vector<int> idle;
  for (int i = 0; i < idle_count; ++i) idle.push_back(idle_peer(dir / "instance.sock"));

  auto second = claim_instance(dir, Handover{{"/opt/tavro", "tavro://join?server=7"}, "/"});
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_FALSE(second->server) << "a second launcher";
  EXPECT_TRUE(second->handed_over());
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.all[0].args.back(), "tavro://join?server=7");
}

TEST(SingleInstance, IdlePeersDoNotKeepTheRunningStartFromAnswering) { hand_over_past_idle_peers(3); }

TEST(SingleInstance, MoreIdlePeersThanItKeepsOpenMakeRoomForTheOneThatSpeaks) {
  hand_over_past_idle_peers(40);
}

// A hand-over is an argument list and a folder: 64 KiB at most, as the
// other listeners' messages, and a longer one is refused unheard.
TEST(SingleInstance, AHandOverIsAtMost64KiB) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"/opt/tavro"}, "/"});
  ASSERT_TRUE(first.ok());
  Received got;
  first->server->serve([&](Handover h) { got.add(std::move(h)); });
  // A hand-over whose text is `size` bytes.
  auto of_size = [](std::size_t size) {
    Handover h{{"/opt/tavro", ""}, "/"};
    h.args[1].assign(size - json::to_compact(h)->size(), 'a');
    EXPECT_EQ(json::to_compact(h)->size(), size);
    return h;
  };
  auto whole = claim_instance(dir, of_size(64 * 1024));
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_TRUE(whole->handed_over());
  ASSERT_TRUE(got.wait_for(1));
  auto longer = claim_instance(dir, of_size(64 * 1024 + 1));
  ASSERT_TRUE(longer.ok()) << longer.error().to_string();
  EXPECT_FALSE(longer->server) << "another launcher runs all the same";
  ASSERT_TRUE(longer->unanswered) << "taken, though longer than a hand-over may be";
  EXPECT_EQ(longer->unanswered->to_string(), "the running launcher didn't answer");
  std::lock_guard g(got.lock);
  EXPECT_EQ(got.all.size(), 1u);
}

// Local peers of the player's own account that pump bytes into the instance
// socket, each connecting again as soon as it is dropped. Each peer's send
// buffer is small, so what a connection took before its close tells how much
// the running start read from it.
class PumpingUnixPeers {
 public:
  PumpingUnixPeers(const fs::path& socket, int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, socket] { pump(socket); });
  }
  ~PumpingUnixPeers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::uint64_t connections() const { return connections_.load(); }
  // The most one connection took, and the send buffer it had.
  std::size_t most_taken() const { return most_taken_.load(); }
  std::size_t send_buffer() const { return send_buffer_.load(); }

 private:
  void pump(const fs::path& socket) {
    const std::string bytes(4096, 'x');
    while (!stop_) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      int buffer = 0;
      socklen_t len = sizeof buffer;
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &len);
      send_buffer_ = static_cast<std::size_t>(buffer);
      // Every wait is short, so that stop() is heard.
      timeval tv{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ++connections_;
        std::size_t taken = 0;
        while (!stop_) {
          ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n > 0) taken += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // dropped
        }
        for (std::size_t most = most_taken_; taken > most && !most_taken_.compare_exchange_weak(most, taken);) {
        }
      }
      ::close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::size_t> most_taken_{0};
  std::atomic<std::size_t> send_buffer_{0};
  std::vector<std::thread> threads_;
};

// Pumping peers cost the running start what it reads from each, no more
// than a byte past what a hand-over may be, and the second start's
// hand-over goes through while they run.
TEST(SingleInstance, PumpingPeersLeaveTheHandOverThrough) {
  for (int pumps : {8, 32}) {
    tavro::test::TempDir tmp;
    fs::path dir = tmp / "rt";
    auto first = claim_instance(dir, Handover{{"/opt/tavro"}, "/"});
    ASSERT_TRUE(first.ok());
    Received got;
    // A peer that sent too much rests until its time is up: a short time
    // lets the pumping peers come back again and again.
    ServeOptions options;
    options.peer_timeout = 200ms;
    first->server->serve([&](Handover h) { got.add(std::move(h)); }, options);
    PumpingUnixPeers pump(dir / "instance.sock", pumps);
    // Each dropped and back: the running start is in the thick of it.
    ASSERT_TRUE(tavro::test::wait_until([&] { return pump.connections() > 2u * pumps; })) << pumps;
    for (int i = 0; i < 3; ++i) {
      auto second = claim_instance(dir, Handover{{"/opt/tavro", "tavro://join?server=" + std::to_string(i)}, "/"});
      ASSERT_TRUE(second.ok()) << second.error().to_string();
      EXPECT_TRUE(second->handed_over()) << pumps << " pumping peers: "
                                         << (second->unanswered ? second->unanswered->to_string() : "");
    }
    const std::uint64_t connections = pump.connections();
    EXPECT_TRUE(tavro::test::wait_until([&] { return pump.connections() > connections + pumps; }))
        << pumps << ": the peers went on pumping";
    pump.stop();
    EXPECT_LE(pump.most_taken(), 64u * 1024 + 1 + 2 * pump.send_buffer())
        << pumps << " pumping peers: more was read from one than a hand-over may be";
    ASSERT_TRUE(got.wait_for(3));
  }
}

TEST(SingleInstance, ARunningStartThatDoesNotAnswerStillKeepsTheSecondFromRunning) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // A first start that listens but is stuck: it never takes the connection.
  int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck, 8), 0);

  auto claim = claim_instance(dir, Handover{{"x", "tavro://join?server=7"}, "/"}, 200ms);
  ::close(stuck);
  ASSERT_TRUE(claim.ok()) << claim.error().to_string();
  EXPECT_FALSE(claim->server) << "a second launcher would open while the first runs";
  EXPECT_FALSE(claim->handed_over());
  ASSERT_TRUE(claim->unanswered);
  EXPECT_EQ(claim->unanswered->to_string(), "the running launcher didn't answer");
}

// A clock the test moves by hand; it counts its readings, so a test knows
// when the accepting thread has fixed a time.
struct HandClock {
  std::atomic<std::int64_t> ms{0};
  std::atomic<int> readings{0};
  ServeOptions options() {
    ServeOptions o;
    o.now = [this] {
      auto t = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms.load());
      ++readings;
      return t;
    };
    return o;
  }
};

// Whether another thread of this process sits in poll(): the running
// start's accepting thread, waiting for a peer.
bool another_thread_waits_in_poll() {
  const std::string self = std::to_string(::gettid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "syscall");  // the number of the call it sits in
    long call = -1;
    if (!(in >> call)) continue;  // running
#ifdef SYS_poll
    if (call == SYS_poll) return true;
#endif
    if (call == SYS_ppoll) return true;
  }
  return false;
}

TEST(SingleInstance, APeerThatNeverFinishesIsDroppedWhenItsTimeIsUp) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"x"}, "/"});
  ASSERT_TRUE(first.ok());
  HandClock clock;
  Received got;
  first->server->serve([&](Handover h) { got.add(std::move(h)); }, clock.options());
  int fd = idle_peer(dir / "instance.sock");
  (void)!::send(fd, R"({"args":["x")", 11, MSG_NOSIGNAL);
  // The running start read the clock as it woke for this peer, and takes it
  // at that time.
  ASSERT_TRUE(tavro::test::wait_until([&] { return clock.readings > 0; }));
  clock.ms += 5001;
  // Dropped: the peer's read ends without an acknowledgement.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "still connected";
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  std::lock_guard g(got.lock);
  EXPECT_TRUE(got.all.empty());
}

TEST(SingleInstance, APeerAfterALongQuietSpellHasItsWholeTime) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"x"}, "/"});
  ASSERT_TRUE(first.ok());
  HandClock clock;
  Received got;
  first->server->serve([&](Handover h) { got.add(std::move(h)); }, clock.options());
  // The running start waits an hour for anyone to come.
  ASSERT_TRUE(tavro::test::wait_until(another_thread_waits_in_poll));
  clock.ms += 3'600'000;
  // A second start connects and, on a busy machine, speaks only after the
  // running start has taken it and looked at its deadline again.
  int fd = idle_peer(dir / "instance.sock");
  ASSERT_TRUE(tavro::test::wait_until([&] { return clock.readings >= 3; }));
  const std::string handover = R"({"args":["x","tavro://join?server=7"],"cwd":"/"})";
  ASSERT_EQ(::send(fd, handover.data(), handover.size(), MSG_NOSIGNAL), static_cast<ssize_t>(handover.size()))
      << "dropped as if it had waited the hour";
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer";
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "ok\n");
  ::close(fd);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.all[0].args.back(), "tavro://join?server=7");
}

TEST(SingleInstance, AClosedFirstStartLeavesTheNextStartFirst) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"x"}, "/"});
  ASSERT_TRUE(first.ok());
  first->server->serve([](Handover) {});
  first->server.reset();
  EXPECT_FALSE(fs::exists(dir / "instance.sock"));
  auto next = claim_instance(dir, Handover{{"x", "tavro://join?server=7"}, "/"});
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->handed_over()) << "the arguments must not go to a closed start";
}

TEST(SingleInstance, FolderAndSocketArePrivate) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  auto first = claim_instance(dir, Handover{{"x"}, "/"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "instance.sock"), 0600u);
}

TEST(SingleInstance, ASocketLeftByADeadStartIsTakenOver) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // A start that died: its socket file stays, nobody listens on it.
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(dead);
  ASSERT_TRUE(fs::exists(dir / "instance.sock"));

  auto claim = claim_instance(dir, Handover{{"x"}, "/"});
  ASSERT_TRUE(claim.ok()) << claim.error().to_string();
  EXPECT_FALSE(claim->handed_over());
  Received got;
  claim->server->serve([&](Handover h) { got.add(std::move(h)); });
  auto second = claim_instance(dir, Handover{{"x", "y"}, "/"});
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->handed_over());
  ASSERT_TRUE(got.wait_for(1));
}

TEST(SingleInstance, SomethingElseAtTheSocketPathIsNotRemoved) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  tmp.write("rt/instance.sock", "a file of the user's");
  EXPECT_FALSE(claim_instance(dir, Handover{{"x"}, "/"}).ok());
  EXPECT_EQ(tavro::test::read_file(dir / "instance.sock"), "a file of the user's");
}

TEST(SingleInstance, AFolderOthersCanReachIsRefused) {
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  auto claim = claim_instance(dir, Handover{{"x"}, "/"});
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.error().to_string().find("not a folder private to this user"), std::string::npos);
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  EXPECT_FALSE(claim_instance(tmp / "link", Handover{{"x"}, "/"}).ok()) << "a link is not the folder itself";
}

// The rest needs a second user: only root can become one here.
constexpr uid_t kOtherUser = 65534;

TEST(SingleInstance, AFolderOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  tavro::test::TempDir tmp;
  fs::path dir = tmp / "rt";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(claim_instance(dir, Handover{{"x"}, "/"}).ok());
}

// Connects as another user and sends a hand-over; gives what the child saw:
// 0 refused at connect, 1 connected but no acknowledgement, 2 acknowledged.
int hand_over_as_other_user(const fs::path& socket) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(9);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(0);
    const char msg[] = R"({"args":["x","tavro://join?server=1"],"cwd":"/"})";
    // The first start may already have closed the connection: no SIGPIPE.
    (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    _exit(::read(fd, buf, sizeof buf) > 0 ? 2 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, AnotherUserCannotHandArgumentsOver) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder the other user can walk through (the test root is private).
  char walkable[] = "/tmp/tavro-peer-XXXXXX";
  ASSERT_NE(mkdtemp(walkable), nullptr);
  std::unique_ptr<char, void (*)(char*)> cleanup(walkable, [](char* p) { fs::remove_all(p); });
  fs::permissions(walkable, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  fs::path dir = fs::path(walkable) / "rt";
  auto claim = claim_instance(dir, Handover{{"x"}, "/"});
  ASSERT_TRUE(claim.ok());
  Received got;
  claim->server->serve([&](Handover h) { got.add(std::move(h)); });
  fs::path socket = dir / "instance.sock";

  // Even with the folder and the socket opened up, the peer's user is checked.
  fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  fs::permissions(socket, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(hand_over_as_other_user(socket), 1) << "connected, never acknowledged";

  // The first start still serves its own user afterwards.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  auto mine = claim_instance(dir, Handover{{"x", "mine"}, "/"});
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(mine->handed_over());
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.all.size(), 1u);
  EXPECT_EQ(got.all[0].args.back(), "mine");
}

}  // namespace
}  // namespace tavro::shell
