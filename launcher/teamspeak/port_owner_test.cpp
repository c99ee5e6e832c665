// The relay's check of who holds the radio plugin's port before the key is
// sent: the kernel's socket tables read from fixtures, and real listeners of
// the player's own account and of another one.
#include "launcher/teamspeak/port_owner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "launcher/teamspeak/plugin_link.h"
#include "launcher/teamspeak/relay.h"
#include "launcher/teamspeak/scripted_plugin.h"
#include "tests/support/temp_dir.h"

namespace tavro::teamspeak {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kServer = 47391;  // B91F
constexpr std::uint16_t kClient = 37158;  // 9126
constexpr unsigned kNobody = 65534;

const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string line(const char* local, const char* remote, const char* state, const std::string& uid,
                 unsigned long inode) {
  return std::string("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         uid + "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(PortOwner, FindsTheServerSideOfTheConnection) {
  const char* v4_server = "0100007F:B91F";
  const char* v4_client = "0100007F:9126";
  const char* v6_server = "0000000000000000FFFF00000100007F:B91F";
  const char* v6_client = "0000000000000000FFFF00000100007F:9126";
  struct Case {
    const char* what;
    std::string table;
    std::optional<PeerEntry> expected;
  };
  const Case cases[] = {
      {"established and accepted", line(v4_server, v4_client, "01", "1000", 200), PeerEntry{1000, true}},
      {"not accepted yet: no inode, the owner may read as root", line(v4_server, v4_client, "01", "0", 0),
       PeerEntry{0, false}},
      {"the launcher's own end is no answer", line(v4_client, v4_server, "01", "1000", 300), std::nullopt},
      {"the listening socket is no answer", line(v4_server, "00000000:0000", "0A", "1000", 100), std::nullopt},
      {"a half-open connection is not taken yet", line(v4_server, v4_client, "03", "1000", 0), PeerEntry{1000, false}},
      {"an accepted entry wins over an old one",
       line(v4_server, v4_client, "06", "0", 0) + line(v4_server, v4_client, "01", "1000", 200), PeerEntry{1000, true}},
      {"and whatever their order",
       line(v4_server, v4_client, "01", "1000", 200) + line(v4_server, v4_client, "06", "0", 0), PeerEntry{1000, true}},
      {"IPv4 through an IPv6 socket", line(v6_server, v6_client, "01", "1001", 400), PeerEntry{1001, true}},
      {"::1 is not the address connected to",
       line("00000000000000000000000001000000:B91F", "00000000000000000000000001000000:9126", "01", "1", 5),
       std::nullopt},
      {"another loopback address", line("0200007F:B91F", v4_client, "01", "1", 5), std::nullopt},
      {"another client port", line(v4_server, "0100007F:9127", "01", "1", 5), std::nullopt},
      {"a line cut short", std::string("   0: ") + v4_server + " " + v4_client + " 01 00000000:00000000\n",
       std::nullopt},
      {"a uid that isn't a number", line(v4_server, v4_client, "01", "x", 5), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_peer_entry(kHeader + c.table, kServer, kClient), c.expected) << c.what;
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

TEST(PortOwner, UnreadableSocketTablesSendNothing) {
  tavro::test::TempDir dir;
  test::ChildListener own(::geteuid());
  ASSERT_NE(own.port(), 0);
  std::string key = random_hex();
  {
    PluginLinkOptions options{own.port(), 5s};
    options.socket_tables = {"/proc/net/tcp", dir.path()};  // a folder can't be read as a table
    auto link = PluginLink::open(key, options);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message(), kPortHeldByOther);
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
