// Plays TeamSpeak's part against the built library: loads it as the client
// does (dlopen or LoadLibraryW), calls its entry points, feeds voice on an
// "audio thread", and talks to it over its local endpoint and its keyed TCP
// port as the launcher or another local program would. Every test loads a
// private copy of the library from a folder of its own, which is the
// plugin's folder for its key and server files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

extern char** environ;
#endif

#include "radio_plugin/clip/clip.h"
#include "radio_plugin/clip/protocol.h"
#include "radio_plugin/src/exports.h"
#include "radio_plugin/src/platform.h"
#include "radio_plugin/test/support.h"
#include "tests/support/plugin_library.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include "tests/support/fake_service/fake_community.h"
#endif

namespace tavro::radio {
namespace {

namespace fs = std::filesystem;
using test::ControlClient;

const fs::path kBuilt = tavro::test::own_folder() / TAVRO_RADIO_FILE_NAME;
const std::string kKey = "0123456789abcdefghijABCDEFGHIJ0123456789";

template <class F>
F symbol(void* lib, const char* name) {
  auto f = reinterpret_cast<F>(tavro::test::find_symbol(lib, name));
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// The client's side of one loaded copy of the plugin. The copy is never
// unloaded: a plugin that started threads of its own keeps itself mapped.
class Teamspeak {
 public:
  Teamspeak() {
    void* lib = tavro::test::load_private_copy(kBuilt, dir_.path(), "tavro_radio");
    EXPECT_NE(lib, nullptr) << kBuilt;
    if (!lib) return;
    name = symbol<Ts3TextFn>(lib, "ts3plugin_name");
    version = symbol<Ts3TextFn>(lib, "ts3plugin_version");
    api_version = symbol<Ts3IntFn>(lib, "ts3plugin_apiVersion");
    author = symbol<Ts3TextFn>(lib, "ts3plugin_author");
    description = symbol<Ts3TextFn>(lib, "ts3plugin_description");
    set_function_pointers = symbol<Ts3SetFunctionPointersFn>(lib, "ts3plugin_setFunctionPointers");
    register_plugin_id = symbol<Ts3RegisterPluginIdFn>(lib, "ts3plugin_registerPluginID");
    init = symbol<Ts3IntFn>(lib, "ts3plugin_init");
    shutdown = symbol<Ts3ShutdownFn>(lib, "ts3plugin_shutdown");
    free_memory = symbol<Ts3FreeMemoryFn>(lib, "ts3plugin_freeMemory");
    init_menus = symbol<Ts3InitMenusFn>(lib, "ts3plugin_initMenus");
    menu_item_event = symbol<Ts3MenuItemEventFn>(lib, "ts3plugin_onMenuItemEvent");
    captured_voice = symbol<Ts3CapturedVoiceFn>(lib, "ts3plugin_onEditCapturedVoiceDataEvent");
  }
  ~Teamspeak() {
    if (started_) shutdown();
  }
  bool loaded() const { return captured_voice != nullptr; }

  void start() {
    ASSERT_EQ(init(), 0);
    started_ = true;
  }
  void stop() {
    shutdown();
    started_ = false;
  }

  // The plugin's folder: where its key and server files go.
  const tavro::test::TempDir& folder() const { return dir_; }

  // Voice on the audio thread: `frames` 10 ms stereo frames of known
  // samples, on server tab `tab`. The samples the plugin should keep.
  std::vector<std::int16_t> speak(int frames, int seed, std::uint64_t tab = 1) {
    std::vector<std::int16_t> kept;
    std::thread audio([&] {
      for (int f = 0; f < frames; ++f) {
        std::vector<short> frame(960);
        for (int i = 0; i < 480; ++i) {
          frame[static_cast<std::size_t>(2 * i)] = static_cast<short>((seed * 101 + f * 7 + i) % 3000 - 1500);
          frame[static_cast<std::size_t>(2 * i + 1)] = 12345;
        }
        for (int i = 0; i < 480; i += 3)
          kept.push_back(static_cast<std::int16_t>((frame[static_cast<std::size_t>(2 * i)] +
                                                    frame[static_cast<std::size_t>(2 * i + 2)] +
                                                    frame[static_cast<std::size_t>(2 * i + 4)]) /
                                                   3));
        int edited = 2;
        captured_voice(tab, frame.data(), 480, 2, &edited);
      }
    });
    audio.join();
    return kept;
  }

  Ts3TextFn name = nullptr, version = nullptr, author = nullptr, description = nullptr;
  Ts3IntFn api_version = nullptr, init = nullptr;
  Ts3SetFunctionPointersFn set_function_pointers = nullptr;
  Ts3RegisterPluginIdFn register_plugin_id = nullptr;
  Ts3ShutdownFn shutdown = nullptr;
  Ts3FreeMemoryFn free_memory = nullptr;
  Ts3InitMenusFn init_menus = nullptr;
  Ts3MenuItemEventFn menu_item_event = nullptr;
  Ts3CapturedVoiceFn captured_voice = nullptr;

 private:
  tavro::test::TempDir dir_;
  bool started_ = false;
};

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(PluginHost, NamesItselfToTheClient) {
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  EXPECT_STREQ(ts.name(), "Tavro radio transcripts");
  EXPECT_STREQ(ts.version(), "0.2.0");
  EXPECT_EQ(ts.api_version(), 26);
  EXPECT_STREQ(ts.author(), "Ostrel");
  EXPECT_STREQ(ts.description(),
               "Ostrel's replay transcripts. Only while you're on a Ostrel game server and your radio transcripts "
               "setting on the website is on, it keeps the last 15 seconds of what you send, in memory, so your "
               "ACRE2 radio calls can be sent. Nothing else is kept or sent. The Tavro launcher runs it for you; "
               "without the launcher, sign in from Plugins, Tavro radio transcripts. Switch it off on the website.");
  const char table[64] = {};
  ts.set_function_pointers(table);
  ts.register_plugin_id("tavro_radio_win64-1");
}

TEST(PluginHost, CarriesItsVersionMarkerOnce) {
  const std::string bytes = tavro::test::read_file(kBuilt);
  EXPECT_EQ(parse_version_marker(bytes), (PluginVersion{0, 2, 0}));
  const std::string prefix = std::string("TAVRO-RADIO-") + "VERSION=";
  EXPECT_NE(bytes.find(prefix), std::string::npos);
  EXPECT_EQ(bytes.find(prefix, bytes.find(prefix) + 1), std::string::npos);
}

std::uint64_t block_size(const void* handed_out) {
  std::uint64_t size = 0;
  std::memcpy(&size, static_cast<const char*>(handed_out) - 16, sizeof size);
  return size;
}

TEST(PluginHost, BuildsTheMenuInBlocksTheClientFrees) {
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  char* icon = reinterpret_cast<char*>(0x1);
  ts.init_menus(nullptr, &icon);  // no item pointer: nothing at all
  EXPECT_EQ(icon, reinterpret_cast<char*>(0x1));

  ts3::PluginMenuItem** items = nullptr;
  icon = nullptr;
  ts.init_menus(&items, &icon);
  ASSERT_NE(items, nullptr);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(items) % 16, 0u);
  EXPECT_EQ(block_size(items), 48u);
  EXPECT_EQ(block_size(icon), 144u);
  EXPECT_EQ(std::string(icon), "");
  const char* texts[] = {"Sign in to send my radio calls", "Radio transcripts status", "Sign out"};
  for (int i = 0; i < 3; ++i) {
    ts3::PluginMenuItem* item = items[i];
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(item) % 16, 0u);
    EXPECT_EQ(block_size(item), 280u);
    EXPECT_EQ(item->type, 0);
    EXPECT_EQ(item->id, i + 1);
    EXPECT_STREQ(item->text, texts[i]);
    EXPECT_STREQ(item->icon, "");
  }
  EXPECT_EQ(items[3], nullptr);
  for (int i = 0; i < 3; ++i) ts.free_memory(items[i]);
  ts.free_memory(items);
  ts.free_memory(icon);
  ts.free_memory(nullptr);

  ts3::PluginMenuItem** again = nullptr;
  ts.init_menus(&again, nullptr);  // no icon pointer: still three items
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[2]->id, 3);
  for (int i = 0; i < 3; ++i) ts.free_memory(again[i]);
  ts.free_memory(again);
}

// Voice over the local endpoint: the launcher's way.
TEST(PluginHost, ServesTheCaptureOnTheLocalEndpoint) {
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.start();
  auto c = ControlClient::local();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
  EXPECT_EQ(c->ask("STATUS"), "STATUS 0 0");
  EXPECT_EQ(c->ask("CUT 0 15000"), "PCM 0 0");

  const std::uint64_t before = wall_ms();
  ts.speak(5, 1);  // not armed: nothing kept
  EXPECT_EQ(c->ask("STATUS"), "STATUS 0 0");

  EXPECT_EQ(c->ask("ARM 30"), "OK");
  const std::uint64_t from = wall_ms();
  auto kept = ts.speak(40, 2, 1);
  auto more = ts.speak(20, 3, 2);  // voice sent on another server tab joins the same ring
  kept.insert(kept.end(), more.begin(), more.end());
  const std::uint64_t to = wall_ms();
  EXPECT_EQ(c->ask("STATUS"), "STATUS 1 " + std::to_string(kept.size() * 1000 / 16000));
  EXPECT_EQ(c->ask("CUT " + std::to_string(from) + " " + std::to_string(to)), "PCM " + std::to_string(kept.size()) + " 60");
  EXPECT_EQ(c->bytes(kept.size() * 2), test::pcm_bytes(kept));
  EXPECT_EQ(c->ask("CUT " + std::to_string(before) + " " + std::to_string(before + 15001)), "ERR bad range");

  EXPECT_EQ(c->ask("DISARM"), "OK");
  EXPECT_EQ(c->ask("STATUS"), "STATUS 0 0");
  EXPECT_EQ(c->ask("CUT " + std::to_string(from) + " " + std::to_string(to)), "PCM 0 0");
}

TEST(PluginHost, IgnoresFramesItCannotRead) {
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.start();
  auto c = ControlClient::local();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ask("ARM 30"), "OK");
  std::vector<short> frame(960, 77);
  int edited = 2;
  ts.captured_voice(1, frame.data(), 480, 0, &edited);
  ts.captured_voice(1, frame.data(), 0, 2, &edited);
  ts.captured_voice(1, frame.data(), -5, 2, &edited);
  ts.captured_voice(1, nullptr, 480, 2, &edited);
  ts.captured_voice(1, frame.data(), 480, 2, nullptr);
  edited = 0;  // the client won't send this one
  ts.captured_voice(1, frame.data(), 480, 2, &edited);
  EXPECT_EQ(c->ask("STATUS"), "STATUS 1 0");
  edited = 3;
  ts.captured_voice(1, frame.data(), 480, 2, &edited);
  EXPECT_EQ(c->ask("STATUS"), "STATUS 1 10");
  EXPECT_EQ(edited, 3);  // the flags and the samples are never written
  EXPECT_EQ(frame, std::vector<short>(960, 77));
}

TEST(PluginHost, ShutdownEndsInBoundedTimeWithAClientConnected) {
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.start();
  auto armed = ControlClient::local();
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->ask("ARM 30"), "OK");
  ts.speak(3, 4);
  ts.stop();  // the client stays connected and quiet; shutdown still returns
  EXPECT_TRUE(armed->server_closed());
  EXPECT_FALSE(ControlClient::local());

  // A new init starts everything again, with nothing kept from before.
  ts.start();
  auto again = ControlClient::local();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ask("STATUS"), "STATUS 0 0");
  // And a second init without a shutdown stops what the first started.
  ts.start();
  auto third = ControlClient::local();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ask("HELLO"), "TAVRO-RADIO 1 0.2.0");
}

TEST(PluginHost, ServesTheKeyedTcpPort) {
  TAVRO_NEEDS_PRIVATE_NETWORK(protocol::kTcpPort);
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.folder().write("tavro_radio/key", kKey + "\r\n");
  ts.start();
  auto wrong = ControlClient::tcp(protocol::kTcpPort);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->ask("KEY " + kKey.substr(1)), "ERR bad key");
  EXPECT_TRUE(wrong->server_closed());

  auto c = ControlClient::tcp(protocol::kTcpPort);
  ASSERT_TRUE(c);
  c->send("KEY " + kKey + "\nHELLO\n");
  EXPECT_EQ(c->line(), "OK");
  EXPECT_EQ(c->line(), "TAVRO-RADIO 1 0.2.0");
  EXPECT_EQ(c->ask("ARM 30"), "OK");
  const std::uint64_t from = wall_ms();
  const auto kept = ts.speak(30, 5);
  const std::uint64_t to = wall_ms();
  EXPECT_EQ(c->ask("CUT " + std::to_string(from) + " " + std::to_string(to)), "PCM " + std::to_string(kept.size()) + " 30");
  EXPECT_EQ(c->bytes(kept.size() * 2), test::pcm_bytes(kept));

  // The local endpoint sees the same capture.
  auto local = ControlClient::local();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ask("STATUS"), "STATUS 1 " + std::to_string(kept.size() * 1000 / 16000));

  ts.stop();  // with the TCP client still in its session
  EXPECT_TRUE(c->server_closed());
}

TEST(PluginHost, NoKeyFileNoTcpPort) {
  TAVRO_NEEDS_PRIVATE_NETWORK(protocol::kTcpPort);
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.folder().write("tavro_radio/key", "short-key");
  ts.start();
  EXPECT_FALSE(ControlClient::tcp(protocol::kTcpPort));
  EXPECT_TRUE(ControlClient::local());  // the local endpoint still runs
}

// Direct mode against a scripted service: what the first pass does at once.
TEST(PluginHost, DirectModeReportsWithAStoredSignIn) {
  test::HttpPeer service;
  service.answer("GET /api/launcher/v1/radio",
                 {200, R"({"enabled":true,"consent":true,"verified":true,"in_game":false,"calls":[]})"});
  service.answer("POST /api/launcher/v1/radio/report", {204});
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.folder().write("tavro_radio/server", service.base_url() + "/\n");
  auto tokens = credential_store(service.base_url());
  ASSERT_TRUE(tokens->save("stored-token"));
  ts.start();
  ASSERT_TRUE(test::wait_until([&] { return service.requests().size() >= 2; }));
  const auto sent = service.requests();
  EXPECT_EQ(sent[0].target, "/api/launcher/v1/radio");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer stored-token");
  EXPECT_EQ(sent[0].header("User-Agent"), "tavro-radio/0.2.0");
  EXPECT_EQ(sent[1].target, "/api/launcher/v1/radio/report");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body,
            R"({"armed":false,"available":true,"error":null,"notice_seen":true,"os":"teamspeak-plugin",)"
            R"("plugin_connected":true,"sent":0})");
  ts.stop();
  tokens->remove();
}

TEST(PluginHost, DirectModeForgetsARefusedSignIn) {
  test::HttpPeer service;
  service.answer("GET /api/launcher/v1/radio", {401, R"({"error":"revoked"})"});
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.folder().write("tavro_radio/server", service.base_url());
  auto tokens = credential_store(service.base_url());
  ASSERT_TRUE(tokens->save("revoked-token"));
  ts.start();
  ASSERT_TRUE(test::wait_until([&] { return !tokens->load(); }));
  EXPECT_EQ(service.requests().size(), 1u);
}

#ifndef _WIN32
// Notices on Linux go to the file TAVRO_RADIO_NOTICE_FILE names.
class NoticeFile {
 public:
  NoticeFile() { ::setenv("TAVRO_RADIO_NOTICE_FILE", (dir_ / "notices").c_str(), 1); }
  ~NoticeFile() { ::unsetenv("TAVRO_RADIO_NOTICE_FILE"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "notices");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  tavro::test::TempDir dir_;
};

TEST(PluginHost, WithoutAServerFileTheMenuExplains) {
  NoticeFile notices;
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.start();
  for (int id : {1, 2, 3, 9}) ts.menu_item_event(1, 0, id, 0);
  ASSERT_TRUE(test::wait_until([&] { return notices.lines().size() == 4; }));
  for (const auto& line : notices.lines())
    EXPECT_EQ(line,
              R"("This copy of the plugin doesn't know which server to send your radio calls to.\n\nIf you use the )"
              R"(Tavro launcher, it does this for you. Otherwise, download the plugin again from Ostrel's website )"
              R"((Play without the launcher) and install it.")");
  ts.stop();
  ts.menu_item_event(1, 0, 2, 0);  // TeamSpeak is closing: this click does nothing
  ts.start();
  ts.menu_item_event(1, 0, 2, 0);
  ASSERT_TRUE(test::wait_until([&] { return notices.lines().size() >= 5; }));
  EXPECT_EQ(notices.lines().size(), 5u);
}

// The sign-in from the menu through the player's browser: xdg-open here is
// a stand-in that fetches the sign-in page and follows it back, as a
// browser would; the fake service checks the PKCE verifier.
TEST(PluginHost, SignsInThroughTheBrowser) {
  NoticeFile notices;
  tavro::test::FakeCommunity service;
  tavro::test::TempDir bin;
  const fs::path opener = bin.write("xdg-open", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);

  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.folder().write("tavro_radio/server", service.base_url());
  ts.start();
  ts.menu_item_event(1, 0, 1, 0);
  ASSERT_TRUE(test::wait_until([&] { return !notices.lines().empty(); }));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(notices.lines().at(0),
            R"("Signed in. Your radio calls are sent while you're on a Ostrel game server and your radio )"
            R"(transcripts setting on the website is on.")");
  const auto sso = service.last("/auth/sso");
  ASSERT_TRUE(sso);
  EXPECT_EQ(sso->query.find("scope")->second, "radio");
  EXPECT_EQ(service.count("/auth/token"), 1u);
  const auto token = credential_store(service.base_url())->load();
  ASSERT_TRUE(token);
  // The next pass (2 s later) asks with it; the sign-out forgets it.
  ts.menu_item_event(1, 0, 3, 0);
  ASSERT_TRUE(test::wait_until([&] { return notices.lines().size() == 2; }));
  EXPECT_EQ(service.last("/logout")->header("Authorization"), "Bearer " + *token);
  EXPECT_FALSE(credential_store(service.base_url())->load());
}

// A sign-in that ends while a pass is being refused the old one: the pass
// forgets the old sign-in, never the new one.
TEST(PluginHost, ASignInDuringARefusedPassIsKept) {
  NoticeFile notices;
  tavro::test::FakeCommunity service;
  auto refused = tavro::test::Fault::reply(401, R"({"error":"revoked"})");
  refused.delay = std::chrono::seconds(2);
  service.fault("/radio", refused.once());
  tavro::test::TempDir bin;
  const fs::path opener = bin.write("xdg-open", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  auto tokens = credential_store(service.base_url());
  ASSERT_TRUE(tokens->save("revoked-token"));

  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.folder().write("tavro_radio/server", service.base_url());
  ts.start();
  ASSERT_TRUE(test::wait_until([&] { return service.count("/radio") == 1; }));
  ts.menu_item_event(1, 0, 1, 0);  // signs in while that pass waits for its 401
  ASSERT_TRUE(test::wait_until([&] { return !notices.lines().empty(); }));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(service.count("/auth/token"), 1u);
  const auto kept = tokens->load();
  ASSERT_TRUE(kept) << "the refused pass took the new sign-in from the store";
  EXPECT_NE(*kept, "revoked-token");
  ts.stop();
  tokens->remove();
}
#endif

// "Sign out" and "Radio transcripts status" clicked with no gap before
// TeamSpeak shuts the plugin down, round after round: the actions' threads
// mostly start only once shutdown has stopped direct mode. The stored
// sign-in goes all the same, and (where notices can be read) no notice is
// empty.
TEST(PluginHost, ASignOutJustBeforeShutdownForgetsTheSignIn) {
  test::HttpPeer service;
  Teamspeak ts;
  ASSERT_TRUE(ts.loaded());
  ts.folder().write("tavro_radio/server", service.base_url());
  auto tokens = credential_store(service.base_url());
#ifndef _WIN32
  NoticeFile notices;
#endif
  for (int round = 1; round <= 20; ++round) {
    // The last round's sign-out may still be removing the stored sign-in
    // once more, after its logout; wine's credential store refuses a write
    // that races that removal, where Windows takes them in turn.
    ASSERT_TRUE(test::wait_until([&] { return static_cast<bool>(tokens->save("stored-token")); }));
    ts.start();
    ts.menu_item_event(1, 0, 3, 0);
    ts.menu_item_event(1, 0, 2, 0);
    ts.stop();
    ASSERT_TRUE(test::wait_until([&] { return !tokens->load(); })) << "kept after round " << round;
#ifndef _WIN32
    ASSERT_TRUE(test::wait_until([&] { return notices.lines().size() == 2u * static_cast<std::size_t>(round); }));
#endif
  }
#ifndef _WIN32
  const auto shown = notices.lines();
  for (const auto& line : shown) EXPECT_NE(line, R"("")");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), R"("Signed out. Nothing is kept or sent until you sign in again.")"),
            20);
#endif
}

#ifndef _WIN32
// A client process that ends after a click runs on Linux only: under wine the
// notice's message box starts a desktop program for each such process, which
// outlives it (and the test). The order it checks is the same in both builds.

// The stand-in TeamSpeak (tests/support/radio_host) as a process of its own,
// its standard input a pipe.
class TeamspeakProcess {
 public:
  // `library` is a copy of the plugin in its folder, beside its server file.
  explicit TeamspeakProcess(const fs::path& library) {
    const fs::path program = tavro::test::own_folder() / TAVRO_RADIO_HOST;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string program_text = program.string(), library_text = library.string();
    char* argv[] = {const_cast<char*>(program_text.c_str()), const_cast<char*>(library_text.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    to_ = in[1];
  }
  ~TeamspeakProcess() {
    if (running()) ::kill(pid_, SIGKILL);
    exit_status(std::chrono::seconds(60));
    if (to_ >= 0) ::close(to_);
  }
  TeamspeakProcess(const TeamspeakProcess&) = delete;
  TeamspeakProcess& operator=(const TeamspeakProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The exit status once the process has ended; none when it hasn't within
  // `limit`.
  std::optional<int> exit_status(std::chrono::seconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const bool ended = test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  bool running() { return started() && !status_ && !exit_status(std::chrono::seconds(0)); }

  pid_t pid_ = -1;
  int to_ = -1;
  std::optional<int> status_;
};

// "Sign out" clicked just before TeamSpeak closes, and TeamSpeak's process
// ending as soon as the plugin's shutdown returns: whatever the sign-out's own
// thread had still to do dies with the process. The stored sign-in is gone all
// the same, with a service that refuses the connection at once and with one
// whose replies never come (the direct-mode pass then holds its lock until
// shutdown cancels it), round after round.
TEST(PluginHost, ASignOutIsKeptWhenTheProcessEndsRightAfterShutdown) {
  struct Service {
    const char* what;
    bool answers;  // else refuses connections
  };
  // Forgetting the sign-in on the action's thread loses the race in a few
  // rounds of a hundred: these many catch it nearly every time.
  constexpr int kRounds = 60;
  for (const Service& kind : {Service{"a service that refuses at once", false}, Service{"one that never answers", true}}) {
    tavro::test::TempDir folder;
    const fs::path library = folder.path() / ("tavro_radio" + kBuilt.extension().string());
    fs::copy_file(kBuilt, library);
    for (int round = 1; round <= kRounds; ++round) {
      std::optional<test::HttpPeer> peer;
      std::string address;
      if (kind.answers) {
        peer.emplace();
        peer->answer("GET /api/launcher/v1/radio", test::PeerReply(200, "", "application/json", true));
        peer->answer("POST /api/launcher/v1/logout", test::PeerReply(200, "", "application/json", true));
        address = peer->base_url();
      } else {
        // A port that was just free: nothing listens there.
        auto gone = TcpListener::bind_loopback(0, nullptr);
        ASSERT_TRUE(gone);
        address = "http://127.0.0.1:" + std::to_string((*gone)->port());
      }
      folder.write("tavro_radio/server", address);
      auto tokens = credential_store(address);
      ASSERT_TRUE(tokens->save("stored-token"));

      TeamspeakProcess teamspeak(library);
      ASSERT_TRUE(teamspeak.started());
      if (peer) {
        // The direct-mode pass waits for the service's answer, holding its lock.
        ASSERT_TRUE(test::wait_until([&] { return !peer->requests().empty(); })) << kind.what << ", round " << round;
      }
      teamspeak.send("CLICK-THEN-EXIT 3");
      ASSERT_EQ(teamspeak.exit_status(std::chrono::seconds(60)), 0) << kind.what << ", round " << round;
      EXPECT_FALSE(tokens->load()) << kind.what << ": the sign-in was kept in round " << round;
      tokens->remove();
    }
  }
}
#endif

}  // namespace
}  // namespace tavro::radio
