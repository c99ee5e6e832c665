// The relay end to end: Tavro's real radio plugin (its Linux build, loaded
// here as TeamSpeak would load it, from a plugins folder with the key file
// beside it) on its keyed loopback port, and the fake community.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/text/text.h"
#include "launcher/service/command_fixture.h"
#include "launcher/teamspeak/plugin_install.h"
#include "launcher/teamspeak/relay.h"
#include "launcher/teamspeak/scripted_plugin.h"
#include "radio_plugin/clip/protocol.h"
#include "tests/support/private_network.h"
#include "tests/support/pumping_peers.h"
#include "tests/support/reconnecting_peers.h"
#include "tests/support/wait.h"

namespace tavro::teamspeak {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::pair<std::string, std::string>>;

// The plugin library loaded from a plugins folder, started and stopped as
// the TeamSpeak client does.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(const fs::path& folder) {
    fs::path copy = folder / "tavro_radio.so";
    fs::copy_file(TAVRO_RADIO_PLUGIN, copy, fs::copy_options::overwrite_existing);
    handle_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(::dlerror());
    init_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "ts3plugin_init"));
    shutdown_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "ts3plugin_shutdown"));
    voice_ = reinterpret_cast<void (*)(std::uint64_t, short*, int, int, int*)>(
        ::dlsym(handle_, "ts3plugin_onEditCapturedVoiceDataEvent"));
    if (init_() != 0) throw std::runtime_error("ts3plugin_init failed");
  }
  ~LoadedPlugin() { shutdown_(); }

  // `frames` frames of 10 ms of transmitted voice at 48 kHz, every sample
  // `value`, as TeamSpeak's audio thread hands them over.
  void transmit(int frames, short value) {
    std::vector<short> frame(480, value);
    for (int i = 0; i < frames; ++i) {
      int edited = 2;  // the client transmits the frame
      voice_(1, frame.data(), static_cast<int>(frame.size()), 1, &edited);
    }
  }

 private:
  void* handle_ = nullptr;
  int (*init_)() = nullptr;
  void (*shutdown_)() = nullptr;
  void (*voice_)(std::uint64_t, short*, int, int, int*) = nullptr;
};

std::string doc(bool consent, const std::string& calls = "[]") {
  return std::string(R"({"enabled":true,"consent":)") + (consent ? "true" : "false") +
         R"(,"verified":true,"in_game":true,"calls":)" + calls + "}";
}

// The samples of a WAV file's data chunk.
std::vector<std::int16_t> wav_samples(const std::string& wav) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) | static_cast<unsigned char>(wav[i + 1]) << 8));
  return out;
}

// A signed-in player who has answered the radio notice, and a plugins
// folder holding the key file as the plugin installation writes it.
struct Player {
  service::test::Community c;
  std::string key = random_hex();
  fs::path plugins = c.t.dir / "plugins";

  Player() {
    core::Settings s = c.initial();
    s.radio_notice_seen = true;
    s.radio_plugin_key = key;
    c.rebuild(s);
    fs::create_directories(plugins);
    if (!install_radio_plugin({{std::string(kKeyFileName), key, true}}, plugins))
      throw std::runtime_error("couldn't write the key file");
  }
};

TEST(RelayWithThePlugin, ArmsCutsUploadsAndDisarms) {
  TAVRO_NEEDS_PRIVATE_NETWORK(radio::protocol::kTcpPort);
  Player p;
  LoadedPlugin plugin(p.plugins);
  auto& [c, key, plugins] = p;

  c.fake.set_body("/radio", doc(true));
  RelayState relay;
  EXPECT_EQ(relay_cycle(c.state(), relay), std::chrono::seconds(2));
  ASSERT_EQ(relay.status.error, std::nullopt);
  EXPECT_TRUE(relay.status.plugin_connected && relay.status.armed);
  Events events = c.t.app->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "radio-transcripts");
  EXPECT_NE(events[0].second.find(R"("plugin_connected":true,"armed":true)"), std::string::npos) << events[0].second;

  // The player talks on the radio for 200 ms; the service wants that call.
  std::uint64_t start = RelayIo::system_now_ms();
  plugin.transmit(20, 1000);
  std::uint64_t end = RelayIo::system_now_ms();
  c.fake.set_body("/radio", doc(true, R"([{"started_ms":)" + std::to_string(start) + R"(,"duration_ms":)" +
                                          std::to_string(std::max<std::uint64_t>(end - start, 1)) + "}]"));
  relay_cycle(c.state(), relay);
  ASSERT_EQ(relay.status.error, std::nullopt);
  EXPECT_EQ(relay.status.sent, 1u);
  auto clip = c.fake.last("/radio/clips/*");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->route, "/radio/clips/" + std::to_string(start));
  // 20 chunks of 160 samples at 16 kHz, brought from an RMS of 1000 to -20 dBFS.
  EXPECT_EQ(wav_samples(clip->body), std::vector<std::int16_t>(3200, 3277));
  relay_cycle(c.state(), relay);
  EXPECT_EQ(c.fake.count("/radio/clips/*"), 1u) << "a sent call is finished";
  EXPECT_NE(c.t.app->take().back().second.find(R"("sent":1)"), std::string::npos);

  // The player turns transcripts off on the website: the plugin is disarmed.
  c.fake.set_body("/radio", doc(false));
  relay_cycle(c.state(), relay);
  EXPECT_FALSE(relay.status.armed);
  EXPECT_EQ(relay.status.consent, false);
  auto probe = PluginLink::open(key);
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_EQ(*(*probe)->exchange("STATUS"), "STATUS 0 0") << "disarmed, and the recorded voice is gone";

  auto report = c.fake.last("/radio/report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->body, R"({"armed":false,"available":true,"error":null,"notice_seen":true,"os":"linux",)"
                          R"("plugin_connected":true,"sent":1})");
  for (const auto& r : c.fake.requests()) EXPECT_EQ(r.body.find(key), std::string::npos) << r.route;
}

// This network namespace's count of connects that were refused or reset
// (the kernel's "AttemptFails").
std::uint64_t failed_connects() {
  std::istringstream snmp(tavro::test::read_file("/proc/net/snmp"));
  std::vector<std::string> names;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Tcp: ")) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> row{std::istream_iterator<std::string>(words), {}};
    if (names.empty()) {
      names = row;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
      if (names[i] == "AttemptFails") return std::stoull(row[i]);
  }
  return 0;
}

// TeamSpeak starting while the relay connects: the connects refused before
// the plugin listens are tried again within the bound.
TEST(RelayWithThePlugin, APluginThatStartsWhileTheRelayConnectsIsReached) {
  TAVRO_NEEDS_PRIVATE_NETWORK(radio::protocol::kTcpPort);
  Player p;
  const std::uint64_t failed = failed_connects();
  auto opened =
      std::async(std::launch::async, [&] { return PluginLink::open(p.key, {.timeout = std::chrono::seconds(60)}); });
  ASSERT_TRUE(tavro::test::wait_until([&] {
    return failed_connects() >= failed + 2 ||
           opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "gave up at the first refused connect: " << opened.get().error().to_string();
  LoadedPlugin plugin(p.plugins);
  auto link = opened.get();
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  EXPECT_EQ((*link)->exchange("STATUS").value_or(""), "STATUS 0 0");
}

// ---- the Windows DLL under wine

// A program started with its standard input and output on pipes (error
// output and everything else closed), ended when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool piped,
        const fs::path& errors = "/dev/null") {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
      ::close(in[0]);
      ::close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
    if (rc != 0) throw std::runtime_error("couldn't start " + argv[0]);
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && wait(std::chrono::seconds(20)) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it hasn't ended within `limit`.
  int wait(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line of output, or "" when none came within `limit`.
  std::string line(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto eol = pending_.find('\n'); eol != std::string::npos) {
        std::string out = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

std::optional<fs::path> in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// A Unix path as a Windows program under wine names it.
std::string z_drive(const fs::path& p) {
  std::string out = "Z:" + p.string();
  for (char& ch : out)
    if (ch == '/') ch = '\\';
  return out;
}

// The stand-in TeamSpeak under wine with Tavro's Windows plugin in the
// player's plugins folder, once it has said that the plugin runs; none (the
// test failed) when it doesn't.
std::unique_ptr<Child> windows_teamspeak(Player& p) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("DISPLAY=") && !kv.starts_with("WINE")) env.push_back(kv);
  }
  env.insert(env.end(), {std::string("WINEPREFIX=") + TAVRO_WINE_PREFIX, "WINEDEBUG=fixme-all",
                         "WINEDLLOVERRIDES=mscoree,mshtml="});
  // The prefix and wine's services come up first, with no pipe of ours.
  if (Child({TAVRO_RUN_WINE, "cmd", "/c", "exit"}, env, false).wait(std::chrono::seconds(120)) != 0) {
    ADD_FAILURE() << "wine didn't start";
    return nullptr;
  }
  fs::copy_file(TAVRO_RADIO_DLL, p.plugins / kOwnPluginName);
  // Wine's own errors (a failed start, a crash) go to a file, shown when the
  // stand-in doesn't answer.
  fs::path errors = p.c.t.dir / "teamspeak-errors.txt";
  auto teamspeak = std::make_unique<Child>(
      std::vector<std::string>{TAVRO_RUN_WINE, TAVRO_RADIO_HOST, z_drive(p.plugins / kOwnPluginName)}, env, true, errors);
  if (teamspeak->line(std::chrono::seconds(60)) != "READY") {
    ADD_FAILURE() << "the stand-in TeamSpeak didn't start: " << tavro::test::read_file(errors);
    return nullptr;
  }
  return teamspeak;
}

TEST(RelayWithThePlugin, TheWindowsPluginUnderWine) {
  TAVRO_NEEDS_PRIVATE_NETWORK(radio::protocol::kTcpPort);
  if (!in_path("wine")) GTEST_SKIP() << "wine isn't installed";
  Player p;
  auto& c = p.c;
  auto started = windows_teamspeak(p);
  ASSERT_TRUE(started);
  Child& teamspeak = *started;

  c.fake.set_body("/radio", doc(true));
  RelayState relay;
  relay_cycle(c.state(), relay);
  ASSERT_EQ(relay.status.error, std::nullopt);
  ASSERT_TRUE(relay.status.armed) << "the relay reached the plugin over TCP with the key";

  std::uint64_t start = RelayIo::system_now_ms();
  teamspeak.send("VOICE 20 1000");
  ASSERT_EQ(teamspeak.line(std::chrono::seconds(20)), "DONE");
  std::uint64_t end = RelayIo::system_now_ms();
  c.fake.set_body("/radio", doc(true, R"([{"started_ms":)" + std::to_string(start) + R"(,"duration_ms":)" +
                                          std::to_string(std::max<std::uint64_t>(end - start, 1)) + "}]"));
  relay_cycle(c.state(), relay);
  ASSERT_EQ(relay.status.error, std::nullopt);
  auto clip = c.fake.last("/radio/clips/*");
  ASSERT_TRUE(clip);
  EXPECT_EQ(wav_samples(clip->body), std::vector<std::int16_t>(3200, 3277));

  c.fake.set_body("/radio", doc(false));
  relay_cycle(c.state(), relay);
  EXPECT_FALSE(relay.status.armed);
  teamspeak.send("QUIT");
  EXPECT_EQ(teamspeak.wait(std::chrono::seconds(30)), 0);
}

// The range of local ports the system picks from for a connection, in the
// test's own network namespace, for as long as the object lives.
class LocalPortRange {
 public:
  explicit LocalPortRange(const std::string& range) : old_(read_range()) { ok_ = write_range(range); }
  ~LocalPortRange() {
    if (ok_) write_range(old_);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kFile = "/proc/sys/net/ipv4/ip_local_port_range";
  // "<first> <last>" (the file separates them with a tab).
  static std::string read_range() {
    std::string range(text::trim(tavro::test::read_file(kFile)));
    std::replace(range.begin(), range.end(), '\t', ' ');
    return range;
  }
  static bool write_range(const std::string& range) {
    int fd = ::open(kFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, range.data(), range.size()) == static_cast<ssize_t>(range.size());
    ::close(fd);
    return written && read_range() == range;
  }
  std::string old_;
  bool ok_ = false;
};

// Another account's floods of connections to the plugin's port: every
// fresh connection of the relay still reaches the plugin.
struct Flood {
  const char* what;
  unsigned per_second;  // 0: as fast as the system lets
  int processes;
  int held;  // by each process
  // The system's range of local ports while it runs; empty: as it is.
  std::string port_range;
};
const Flood kFloods[] = {
    // Each connection closed a few milliseconds later.
    {"10,000 connections a second", 10'000, 1, 32, ""},
    // Under wine the plugin takes them more slowly than they come, so its
    // queue of connections not yet taken stays full; on a fast machine the
    // flood's closed connections use up the local ports to its address.
    {"as fast as four processes can, each holding 500", 0, 4, 500, ""},
    // Every local port to the plugin's address is taken (the system's range
    // narrowed, so that a small flood does what a large one does to the whole
    // range): a connect from 127.0.0.1 fails at once for want of one.
    {"with every local port held", 20'000, 2, 500, "40000 40255"},
};

void reach_through_floods(const std::string& key) {
  const unsigned other = ::geteuid() == 0 ? 65534 : ::geteuid();
  for (const Flood& f : kFloods) {
    std::optional<LocalPortRange> range;
    if (!f.port_range.empty()) {
      range.emplace(f.port_range);
      ASSERT_TRUE(range->ok()) << f.what << ": couldn't narrow the range of local ports";
    }
    test::ChurnFlood flood(other, radio::protocol::kTcpPort, f.per_second, f.processes, f.held);
    ASSERT_TRUE(tavro::test::wait_until([&] { return flood.connections() > 1000; })) << f.what << ": no flood";
    if (range) {
      ASSERT_TRUE(tavro::test::wait_until([&] { return flood.out_of_ports() > 100; }))
          << f.what << ": the flood left local ports free";
    }
    for (int pass = 0; pass < 10; ++pass) {
      // Reaching it is the promise here, not how soon.
      auto link = PluginLink::open(key, {.timeout = std::chrono::seconds(30)});
      ASSERT_TRUE(link.ok()) << f.what << ", pass " << pass << ": " << link.error().to_string();
      EXPECT_EQ((*link)->exchange("STATUS").value_or(""), "STATUS 0 0") << f.what;
    }
  }
}

// Local peers that connect and stay silent, that send a few bytes with no
// line feed, or too many, and connect again as soon as they are closed, and
// peers that pump bytes: every fresh connection of the relay still reaches
// the plugin.
struct LocalPeers {
  const char* what;
  std::size_t peers;
  std::string first;  // what each sends the moment it connects
  bool pumping;       // sends for as long as it is kept instead
};
const LocalPeers kLocalPeers[] = {
    {"2,000 idle peers", 2000, "", false},
    {"2,000 peers of 100 bytes with no line feed", 2000, std::string(100, 'x'), false},
    {"2,000 peers of 5,000 bytes", 2000, std::string(5000, 'x'), false},
    {"8 pumping peers", 8, "", true},
};

void reach_through_local_peers(const std::string& key) {
  for (const LocalPeers& l : kLocalPeers) {
    std::optional<tavro::test::ReconnectingPeers> cheap;
    std::optional<tavro::test::PumpingPeers> pumping;
    if (l.pumping) {
      pumping.emplace(radio::protocol::kTcpPort, static_cast<int>(l.peers));
      // Dropped and back: the plugin is in the thick of it.
      ASSERT_TRUE(tavro::test::wait_until([&] { return pumping->connections() > 2 * l.peers; })) << l.what;
    } else {
      cheap.emplace(radio::protocol::kTcpPort, l.peers, l.first);
      // More peers in than the plugin's room and queue hold, and dropped and
      // back: it is in the thick of it.
      ASSERT_TRUE(tavro::test::wait_until([&] { return cheap->connections() > 200 && cheap->closed() > 100; }))
          << l.what << ": " << cheap->connections() << " connections, " << cheap->closed() << " closed";
    }
    for (int pass = 0; pass < 10; ++pass) {
      auto link = PluginLink::open(key, {.timeout = std::chrono::seconds(30)});
      ASSERT_TRUE(link.ok()) << l.what << ", pass " << pass << ": " << link.error().to_string();
      EXPECT_EQ((*link)->exchange("STATUS").value_or(""), "STATUS 0 0") << l.what;
    }
  }
}

TEST(RelayWithThePlugin, ThroughFloods) {
  TAVRO_NEEDS_PRIVATE_NETWORK(radio::protocol::kTcpPort);
  Player p;
  LoadedPlugin plugin(p.plugins);
  reach_through_floods(p.key);
}

TEST(RelayWithThePlugin, ThroughLocalPeers) {
  TAVRO_NEEDS_PRIVATE_NETWORK(radio::protocol::kTcpPort);
  Player p;
  LoadedPlugin plugin(p.plugins);
  reach_through_local_peers(p.key);
}

TEST(RelayWithThePlugin, TheWindowsPluginThroughFloods) {
  TAVRO_NEEDS_PRIVATE_NETWORK(radio::protocol::kTcpPort);
  if (!in_path("wine")) GTEST_SKIP() << "wine isn't installed";
  Player p;
  auto teamspeak = windows_teamspeak(p);
  ASSERT_TRUE(teamspeak);
  reach_through_floods(p.key);
  teamspeak->send("QUIT");
  EXPECT_EQ(teamspeak->wait(std::chrono::seconds(30)), 0);
}

TEST(RelayWithThePlugin, TheWindowsPluginThroughLocalPeers) {
  TAVRO_NEEDS_PRIVATE_NETWORK(radio::protocol::kTcpPort);
  if (!in_path("wine")) GTEST_SKIP() << "wine isn't installed";
  Player p;
  auto teamspeak = windows_teamspeak(p);
  ASSERT_TRUE(teamspeak);
  reach_through_local_peers(p.key);
  teamspeak->send("QUIT");
  EXPECT_EQ(teamspeak->wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace tavro::teamspeak
