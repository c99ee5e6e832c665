// The relay end to end: Tavro's real radio plugin (its Linux build, loaded
// here as TeamSpeak would load it, from a plugins folder with the key file
// beside it) on its keyed loopback port, and the fake community.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "common/text/text.h"
#include "launcher/service/command_fixture.h"
#include "launcher/teamspeak/plugin_install.h"
#include "launcher/teamspeak/relay.h"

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

TEST(RelayWithThePlugin, ArmsCutsUploadsAndDisarms) {
  service::test::Community c;
  std::string key = random_hex();
  core::Settings s = c.initial();
  s.radio_notice_seen = true;
  s.radio_plugin_key = key;
  c.rebuild(s);
  fs::path plugins = c.t.dir / "plugins";
  fs::create_directories(plugins);
  // The key file as the plugin installation writes it.
  ASSERT_TRUE(install_radio_plugin({{std::string(kKeyFileName), key, true}}, plugins).ok());
  LoadedPlugin plugin(plugins);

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

}  // namespace
}  // namespace tavro::teamspeak
