// The control servers over the real local endpoint and loopback TCP, each
// test on an endpoint name and port of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "radio_plugin/src/control.h"
#include "radio_plugin/test/support.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tavro::radio {
namespace {

using test::ControlClient;

const std::string kKey = "k3yK3yk3yK3yk3yK3yk3yK3yk3yK3y00";

struct Servers {
  explicit Servers(ControlOptions options = {}) : servers(capture, [this] { return now.load(); }, with_name(options)) {}

  static ControlOptions with_name(ControlOptions o) {
    o.local_name = test::private_endpoint_name();
    return o;
  }
  std::optional<ControlClient> local() { return ControlClient::local(test::private_endpoint_name()); }
  std::optional<ControlClient> tcp() { return ControlClient::tcp(servers.tcp_port()); }

  CaptureRing capture;
  std::atomic<std::uint64_t> now{1'000'000};
  ControlServers servers;
};

TEST(LocalControl, ServesOneClientAfterAnother) {
  Servers s;
  s.servers.start_local();
  {
    auto c = s.local();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
    EXPECT_EQ(c->ask("ARM 5"), "OK");
    const std::vector<std::int16_t> frame = {300, 0, 600, 0, 900, 0, -3, 0};
    s.capture.on_captured_voice(s.now, frame.data(), frame.size(), 2, 2);
    EXPECT_EQ(c->ask("STATUS"), "STATUS 1 0");
    EXPECT_EQ(c->ask("CUT 999000 1000000"), "PCM 2 1");
    EXPECT_EQ(c->bytes(4), test::pcm_bytes({600, -3}));
  }
  auto next = s.local();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ask("DISARM"), "OK");
  EXPECT_EQ(next->ask("CUT 999000 1000000"), "PCM 0 0");
  EXPECT_FALSE(s.capture.has_storage());
}

TEST(LocalControl, ASecondServerLeavesTheEndpointToTheFirst) {
  Servers first, second;
  first.servers.start_local();
  second.servers.start_local();
  first.capture.arm_until(UINT64_MAX);
  {
    auto c = first.local();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ask("STATUS"), "STATUS 1 0");  // the first one's capture answers
  }
  first.servers.stop_local();
  EXPECT_FALSE(first.local());  // and the second never took over
}

TEST(LocalControl, StopEndsSessionsOfClientsThatStayConnected) {
  Servers s;
  s.servers.start_local();
  auto silent = s.local();
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->ask("ARM 5"), "OK");  // connected and armed, then quiet
  s.servers.stop_local();                 // returns although the client never hangs up
  EXPECT_TRUE(silent->server_closed());
  s.servers.start_local();  // and the endpoint can be served again
  auto again = s.local();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
}

#ifndef _WIN32
std::filesystem::path socket_path() {
  return std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / (test::private_endpoint_name() + ".sock");
}

TEST(LocalControl, TheSocketIsTheUsersOnly) {
  Servers s;
  s.servers.start_local();
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s.servers.stop_local();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST(LocalControl, NotServedInARuntimeFolderOthersCanEnter) {
  const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec);
  Servers s;
  s.servers.start_local();
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST(LocalControl, TakesOverASocketFileLeftBehind) {
  // A plugin that ended without cleaning up left its socket file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  Servers s;
  s.servers.start_local();
  auto c = s.local();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
}
#endif

// A plugin folder with a key file.
struct KeyedFolder {
  explicit KeyedFolder(const std::string& key) { dir.write("tavro_radio/key", key + "\n"); }
  tavro::test::TempDir dir;
};

// Servers whose TCP server runs over a plugin folder holding `key`.
struct KeyedServers : KeyedFolder, Servers {
  explicit KeyedServers(const std::string& key = kKey, ControlOptions options = {})
      : KeyedFolder(key), Servers(std::move(options)) {
    servers.start_tcp(dir.path(), 0);
  }
};

TEST(TcpControl, StartsOnlyWithAValidKeyAndAFreePort) {
  Servers s;
  s.servers.start_tcp(std::nullopt, 0);
  EXPECT_FALSE(s.servers.tcp_running());
  KeyedFolder short_key(kKey.substr(1));
  s.servers.start_tcp(short_key.dir.path(), 0);
  EXPECT_FALSE(s.servers.tcp_running());
  tavro::test::TempDir no_key;
  s.servers.start_tcp(no_key.path(), 0);
  EXPECT_FALSE(s.servers.tcp_running());

  KeyedFolder good(kKey);
  s.servers.start_tcp(good.dir.path(), 0);
  ASSERT_TRUE(s.servers.tcp_running());
  Servers other;
  other.servers.start_tcp(good.dir.path(), s.servers.tcp_port());  // the port is taken
  EXPECT_FALSE(other.servers.tcp_running());
}

TEST(TcpControl, AKeyLineOpensTheSession) {
  KeyedServers s;
  auto c = s.tcp();
  ASSERT_TRUE(c);
  // Requests sent right behind the key line are answered after "OK".
  c->send("KEY " + kKey + "\r\nHELLO\nARM 2\n");
  EXPECT_EQ(c->line(), "OK");
  EXPECT_EQ(c->line(), "TAVRO-RADIO 1 0.2.0");
  EXPECT_EQ(c->line(), "OK");
  EXPECT_EQ(s.capture.armed_until(), 1'002'000u);
  EXPECT_EQ(c->ask("STATUS"), "STATUS 1 0");
}

TEST(TcpControl, TheKeyLineItselfIsNoContact) {
  KeyedServers s;
  auto c = s.tcp();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("KEY " + kKey), "OK");
  EXPECT_FALSE(s.capture.launcher_recently_active(s.now));
  EXPECT_EQ(c->ask("STATUS"), "STATUS 0 0");
  EXPECT_TRUE(s.capture.launcher_recently_active(s.now));
}

TEST(TcpControl, RefusesWrongKeys) {
  KeyedServers s;
  const std::string lines[] = {
      "key " + kKey, "KEY  " + kKey, "KEY " + kKey + "0", "KEY " + kKey.substr(1), "KEY", "HELLO",
      "KEY " + kKey.substr(0, 31) + "1",
  };
  for (const auto& line : lines) {
    auto c = s.tcp();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ask(line), "ERR bad key") << line;
    EXPECT_TRUE(c->server_closed()) << line;
  }
  EXPECT_FALSE(s.capture.launcher_recently_active(s.now));
}

TEST(TcpControl, AKeyTooLongForOneLineLetsNoOneIn) {
  // "KEY " and 253 characters make 257 bytes: the line stops at 256.
  const std::string long_key(253, 'q');
  KeyedServers s(long_key);
  auto c = s.tcp();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("KEY " + long_key), "ERR bad key");
}

TEST(TcpControl, TheKeyFileIsReadForEveryConnection) {
  KeyedServers s;
  const std::string new_key(40, 'Z');
  s.dir.write("tavro_radio/key", new_key);
  {
    auto c = s.tcp();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ask("KEY " + new_key), "OK");
  }  // one client at a time: this one hangs up
  std::filesystem::remove(s.dir / "tavro_radio/key");
  auto d = s.tcp();
  ASSERT_TRUE(d);
  d->send("KEY " + new_key + "\n");
  EXPECT_TRUE(d->server_closed());  // closed without a word
}

TEST(TcpControl, DropsPeersThatStaySilent) {
  ControlOptions quick;
  quick.key_line_time = std::chrono::milliseconds(100);
  quick.tcp_idle = std::chrono::milliseconds(100);
  KeyedServers s(kKey, quick);
  auto never = s.tcp();
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->server_closed());  // no key line: closed without a reply
  auto quiet = s.tcp();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->ask("KEY " + kKey), "OK");
  EXPECT_EQ(quiet->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
  EXPECT_TRUE(quiet->server_closed());  // quiet in the middle of the session
  auto next = s.tcp();                  // and the server takes the next client
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ask("KEY " + kKey), "OK");
}

// Clients that send no key line, or drip one a byte at a time, hold up no
// one: key lines are read side by side.
TEST(TcpControl, SilentAndDrippingClientsHoldUpNoOne) {
  KeyedServers s;
  std::vector<ControlClient> silent;
  for (int i = 0; i < 6; ++i) {
    auto c = s.tcp();
    ASSERT_TRUE(c);
    silent.push_back(std::move(*c));
  }
  test::DrippingPeer dripping(s.servers.tcp_port());
  auto c = s.tcp();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("KEY " + kKey), "OK");
  EXPECT_EQ(c->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
}

TEST(TcpControl, AKeyLineMustComeWholeInTimeFromTheAccept) {
  // The server's clock runs (a second a look) until the dripping peer is
  // closed, then stands still: the later client's key line is in time
  // however slowly a loaded machine sends it.
  std::atomic<bool> running{true};
  std::atomic<std::int64_t> seconds{0};
  ControlOptions quick;
  quick.key_line_time = std::chrono::milliseconds(200);
  quick.steady_now = [&] {
    const std::int64_t at = running ? seconds.fetch_add(1) + 1 : seconds.load();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(at));
  };
  KeyedServers s(kKey, quick);
  test::DrippingPeer dripping(s.servers.tcp_port());
  EXPECT_TRUE(dripping.closed());  // though it never stopped sending
  EXPECT_FALSE(dripping.answered());
  running = false;
  auto c = s.tcp();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("KEY " + kKey), "OK");
}

// A newcomer that must wait for its key line makes room by closing one of
// those that came before it, picked at random: a roomful of newer peers
// doesn't sweep out every client that was already waiting.
TEST(TcpControl, NewcomersMakeRoomAtRandom) {
  ControlOptions patient;
  patient.key_line_time = std::chrono::hours(1);
  KeyedServers s(kKey, patient);
  std::vector<std::optional<ControlClient>> first, newer;
  for (auto* clients : {&first, &newer})
    for (std::size_t i = 0; i < kWaitingKeyLines; ++i) {
      clients->push_back(s.tcp());
      ASSERT_TRUE(clients->back());
    }
  // Once the server answers a later client, it has taken every one before.
  auto last = s.tcp();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ask("KEY " + kKey), "OK");
  last.reset();
  std::size_t still_waiting = 0;
  for (auto& c : first) {
    c->send("KEY " + kKey + "\n");
    if (c->line() == "OK") ++still_waiting;
    c.reset();  // ends its session
  }
  EXPECT_GT(still_waiting, 0u) << "every client that came before the newer ones was closed";
}

// Sessions run one at a time; a key line that came during one is answered
// after it, however long it took.
TEST(TcpControl, AKeyLineThatCameDuringASessionIsAnsweredAfterIt) {
  std::atomic<std::chrono::steady_clock::time_point> steady{std::chrono::steady_clock::time_point()};
  ControlOptions o;
  o.key_line_time = std::chrono::seconds(1);
  o.steady_now = [&] { return steady.load(); };
  KeyedServers s(kKey, o);
  auto second = s.tcp();
  ASSERT_TRUE(second);
  auto first = s.tcp();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ask("KEY " + kKey), "OK");
  second->send("KEY " + kKey + "\n");
  steady = steady.load() + std::chrono::hours(1);
  EXPECT_EQ(first->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
  first.reset();  // hangs up after an hour
  EXPECT_EQ(second->line(), "OK");
}

TEST(TcpControl, StopEndsASessionInProgress) {
  KeyedServers s;
  auto c = s.tcp();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("KEY " + kKey), "OK");
  s.servers.stop_tcp();
  EXPECT_TRUE(c->server_closed());
  EXPECT_FALSE(s.servers.tcp_running());
}

}  // namespace
}  // namespace tavro::radio
