// The relay's check of who holds the radio plugin's port before the key is
// sent: the kernel's answer for real connections, kernels of other kinds
// played by a script, and real listeners of the player's own account and of
// another one.
#include "launcher/teamspeak/port_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "launcher/teamspeak/plugin_link.h"
#include "launcher/teamspeak/relay.h"
#include "launcher/teamspeak/scripted_plugin.h"
#include "tests/support/wait.h"

namespace tavro::teamspeak {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
  std::uint16_t port() const {
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return ntohs(addr.sin6_port);  // where an IPv4 address has its port too
  }
};

Fd tcp_socket(int domain = AF_INET) { return Fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// A listener of this process's account on 127.0.0.1, or on [::] taking IPv4
// too; it takes a connection only when told.
struct Listener : Fd {
  explicit Listener(bool dual_stack = false) : Fd(tcp_socket(dual_stack ? AF_INET6 : AF_INET).release()) {
    if (dual_stack) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ok = ok && ::listen(fd, 8) == 0;
  }
  Fd take() const { return Fd(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); }
  bool ok = false;
};

// A client's connection to 127.0.0.1:`port`, from `source` (host byte
// order) or from the address the system picks.
struct Client : Fd {
  explicit Client(std::uint16_t port, std::optional<std::uint32_t> source = std::nullopt)
      : Fd(tcp_socket().release()) {
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(*source);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
};

std::optional<ServerSide> established(std::uint16_t server_port, ClientEnd client) {
  std::optional<ServerSide> found;
  // The handshake's last step may still be on its way when connect returns.
  EXPECT_TRUE(tavro::test::wait_until([&] {
    auto side = find_server_side(server_port, client);
    EXPECT_TRUE(side.ok()) << side.error().to_string();
    found = side.value_or(std::nullopt);
    return found && found->established;
  }));
  return found;
}

TEST(PortOwner, TheKernelNamesTheServerSideOfAConnection) {
  const unsigned me = ::geteuid();
  for (bool dual_stack : {false, true}) {
    Listener l(dual_stack);
    if (!l.ok) {
      ASSERT_TRUE(dual_stack);
      GTEST_SKIP() << "this system has no IPv6 sockets";
    }
    const char* kind = dual_stack ? "[::] " : "127.0.0.1 ";
    Client c(l.port());
    auto waiting = established(l.port(), {INADDR_LOOPBACK, c.port()});
    ASSERT_TRUE(waiting) << kind;
    EXPECT_FALSE(waiting->accepted) << kind;
    EXPECT_EQ(waiting->uid, kernel_names_owner_before_accept() ? me : 0u) << kind << "before the accept";

    Fd taken = l.take();
    EXPECT_EQ(find_server_side(l.port(), {INADDR_LOOPBACK, c.port()}).value_or(std::nullopt),
              (ServerSide{true, true, me}))
        << kind;

    // A client of another loopback address is asked for by that address:
    // the same port from 127.0.0.1 is another connection, which isn't there.
    constexpr std::uint32_t kElsewhere = 0x7f0d2502;  // 127.13.37.2
    Client from_elsewhere(l.port(), kElsewhere);
    ASSERT_TRUE(established(l.port(), {kElsewhere, from_elsewhere.port()})) << kind;
    if (from_elsewhere.port() != c.port()) {
      EXPECT_EQ(find_server_side(l.port(), {INADDR_LOOPBACK, from_elsewhere.port()}).value_or(ServerSide{}),
                std::nullopt)
          << kind;
    }

    // A port pair with no connection names none, though the kernel knows
    // the port's listener.
    Fd unconnected = tcp_socket();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(unconnected.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(find_server_side(l.port(), {INADDR_LOOPBACK, unconnected.port()}).value_or(ServerSide{}), std::nullopt)
        << kind;
  }
}

// A kernel played by a script: its answers in turn, the last one for good.
SocketDiagnostics scripted(bool names_before_accept, std::vector<Result<std::optional<ServerSide>>> answers) {
  auto left = std::make_shared<std::deque<Result<std::optional<ServerSide>>>>(answers.begin(), answers.end());
  SocketDiagnostics kernel;
  kernel.server_side = [left](std::uint16_t, ClientEnd) {
    auto answer = left->front();
    if (left->size() > 1) left->pop_front();
    return answer;
  };
  kernel.names_owner_before_accept = [names_before_accept] { return names_before_accept; };
  return kernel;
}

TEST(PortOwner, DecidesOnlyOnAnOwnerTheKernelReallyNames) {
  constexpr unsigned kMe = 1000;
  constexpr unsigned kOther = 1001;
  const ServerSide opening{false, false, 0};
  const ServerSide unaccepted_root{true, false, 0};
  const ServerSide unaccepted_mine{true, false, kMe};
  const ServerSide unaccepted_other{true, false, kOther};
  const ServerSide accepted_mine{true, true, kMe};
  const ServerSide accepted_other{true, true, kOther};
  const std::optional<ServerSide> gone;
  const std::string held_by_other =
      std::string(kPortHeldByOther) + ": the program on port 47391 runs as user " + std::to_string(kOther);
  struct Case {
    const char* what;
    bool names_before_accept;
    std::vector<Result<std::optional<ServerSide>>> answers;
    std::string expected;  // "ours", "unknown", "unfinished" or the error
  };
  const Case cases[] = {
      {"named from the connect", true, {unaccepted_mine}, "ours"},
      {"still being made, then named", true, {opening, opening, unaccepted_mine}, "ours"},
      {"another account's, before the accept", true, {unaccepted_other, accepted_mine}, held_by_other},
      {"a kernel that names root until the accept waits for it", false,
       {unaccepted_root, unaccepted_root, accepted_mine}, "ours"},
      {"and then finds another account", false, {unaccepted_root, accepted_other}, held_by_other},
      {"and a server that never takes it is not known", false, {unaccepted_root}, "unknown"},
      {"a handshake the server doesn't finish", true, {opening}, "unfinished"},
      {"no connection at all", true, {gone}, "unfinished"},
      {"a connection that went away", false, {unaccepted_root, gone}, std::string(kPluginClosed)},
      {"a kernel that can't be asked", true, {Error("no netlink")}, std::string(kPortOwnerUnknown) + ": no netlink"},
  };
  Listener l;
  Client c(l.port());
  for (const auto& t : cases) {
    // A handshake that is to finish may take its time on a busy machine.
    const auto handshake = t.expected == "unfinished" ? 10ms : std::chrono::milliseconds(1h);
    PortOwnerCheck check{47391, 50ms, kMe, scripted(t.names_before_accept, t.answers), handshake};
    auto got = check_port_owner(c.fd, check);
    const char* names[] = {"ours", "unknown", "unfinished"};
    EXPECT_EQ(got.ok() ? names[static_cast<int>(*got)] : got.error().to_string(), t.expected) << t.what;
  }
}

// The other end closing the connection while its owner is still unknown.
TEST(PortOwner, AConnectionClosedByTheOtherEndIsSaidToBeClosed) {
  Listener l;
  Client c(l.port());
  Fd taken = l.take();
  ::shutdown(taken.fd, SHUT_RDWR);
  const ServerSide unaccepted_root{true, false, 0};
  PortOwnerCheck check{l.port(), 20s, ::geteuid(), scripted(false, {unaccepted_root})};
  auto got = check_port_owner(c.fd, check);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), kPluginClosed);
}

// A connection whose handshake the listener didn't finish (its queue was
// full when the handshake ended) is given up for a fresh one, which the
// plugin then takes.
TEST(PortOwner, AHandshakeTheListenerDidNotFinishIsMadeAgain) {
  std::string key = random_hex();
  test::ScriptedPlugin plugin(key);
  PluginLinkOptions options{plugin.port(), 5s};
  std::optional<ClientEnd> first;
  options.kernel.server_side = [&](std::uint16_t server_port, ClientEnd client) {
    if (!first) first = client;
    if (client.address == first->address && client.port == first->port)
      return Result<std::optional<ServerSide>>(ServerSide{false, false, 0});
    return find_server_side(server_port, client);
  };
  auto link = PluginLink::open(key, options);
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  EXPECT_EQ(plugin.lines(), std::vector<std::string>{"HELLO"});
  EXPECT_EQ(plugin.connections(), 2) << "the first connection, closed unused, and the fresh one";
}

// A connection the plugin closes before its owner is known (under a flood the
// plugin closes, unheard, one whose key line is late) is given up for a
// fresh one within the bound; nothing was sent on it.
TEST(PortOwner, AConnectionClosedBeforeTheKeyIsMadeAgain) {
  std::string key = random_hex();
  test::ScriptedPlugin plugin(key);
  PluginLinkOptions options{plugin.port(), 5s};
  std::optional<ClientEnd> first;
  int asked_about_first = 0;
  options.kernel.server_side = [&](std::uint16_t server_port, ClientEnd client) {
    if (!first) first = client;
    if (client.address == first->address && client.port == first->port) {
      // Established and not yet taken, then gone.
      if (asked_about_first++ == 0) return Result<std::optional<ServerSide>>(ServerSide{true, false, 0});
      return Result<std::optional<ServerSide>>(std::optional<ServerSide>());
    }
    return find_server_side(server_port, client);
  };
  options.kernel.names_owner_before_accept = [] { return false; };
  auto link = PluginLink::open(key, options);
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  EXPECT_EQ(plugin.lines(), std::vector<std::string>{"HELLO"});
  EXPECT_EQ(plugin.connections(), 2) << "the first connection, closed unused, and the fresh one";
}

// A listener whose queue of connections not yet taken stays full ignores
// every new connection: that is no sign that TeamSpeak isn't running.
TEST(PortOwner, AListenerWhoseQueueStaysFullIsNotTakenForNone) {
  Listener l;
  ASSERT_TRUE(l.ok);
  std::vector<Fd> queued;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(l.port());
  for (int i = 0; i < 32; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(queued.back().fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  auto link = PluginLink::open(random_hex(), {l.port(), 300ms});
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), kPluginPortUnreachable) << link.error().to_string();
  EXPECT_NE(link.error().to_string().find("timed out"), std::string::npos) << link.error().to_string();
}

TEST(PortOwner, AListenerOfTheLaunchersAccountIsTalkedTo) {
  for (bool dual_stack : {false, true}) {
    std::string key = random_hex();
    test::ScriptedPlugin plugin(key, dual_stack);
    if (plugin.port() == 0) {
      ASSERT_TRUE(dual_stack);
      GTEST_SKIP() << "this system has no IPv6 sockets";
    }
    auto link = PluginLink::open(key, {plugin.port(), 5s});
    ASSERT_TRUE(link.ok()) << (dual_stack ? "[::] " : "127.0.0.1 ") << link.error().to_string();
    EXPECT_EQ(plugin.lines(), std::vector<std::string>{"HELLO"});
  }
}

// On a kernel that names the owner from the connect, the key follows the
// connect at once: a plugin busy taking other connections finds it there
// when it takes this one, and no flood of newer ones can push it out first.
TEST(PortOwner, TheKeyDoesNotWaitForTheAccept) {
  if (!kernel_names_owner_before_accept())
    GTEST_SKIP() << "this kernel names a connection's owner only once it is accepted";
  Listener l;
  std::string key = random_hex();
  auto link = PluginLink::open(key, {l.port(), 300ms});
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().to_string(), "the TeamSpeak plugin stopped answering (nothing came for 300 ms)");
  Fd taken = l.take();
  std::string got(256, '\0');
  ssize_t n = ::recv(taken.fd, got.data(), got.size(), MSG_DONTWAIT);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, "KEY " + key + "\n");
}

TEST(PortOwner, AKernelThatCannotBeAskedGetsNotAByteSent) {
  test::ChildListener own(::geteuid());
  ASSERT_NE(own.port(), 0);
  std::string key = random_hex();
  {
    PluginLinkOptions options{own.port(), 5s};
    options.kernel = scripted(true, {Error("no netlink")});
    auto link = PluginLink::open(key, options);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message(), kPortOwnerUnknown);
    EXPECT_EQ(link.error().to_string().find(key), std::string::npos);
  }
  EXPECT_EQ(own.received(), "");
}

TEST(PortOwner, AnotherAccountsListenerGetsNotAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a listener under another account needs root";
  test::ChildListener other(kNobody);
  if (other.port() == 0) GTEST_SKIP() << "couldn't start a listener as user " << kNobody;
  std::string key = random_hex();
  {
    auto link = PluginLink::open(key, {other.port(), 5s});
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().to_string(), std::string(kPortHeldByOther) + ": the program on port " +
                                            std::to_string(other.port()) + " runs as user 65534");
  }
  EXPECT_EQ(other.received(), "") << "the key went to another account's program";
}

}  // namespace
}  // namespace tavro::teamspeak
