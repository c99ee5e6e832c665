// The page's TeamSpeak and radio commands, and what the TeamSpeak
// integration brings to the launcher's start-up, the game start and the
// getting-started report.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/core/dispatcher.h"
#include "launcher/core/setup.h"
#include "launcher/game/proton.h"
#include "launcher/teamspeak/installer.h"

namespace tavro::teamspeak {

// The image of Tavro's radio plugin (the Windows DLL) built into the launcher.
std::span<const unsigned char> radio_plugin_image();

// What the commands take from outside; tests give their own.
struct TeamspeakServices {
  InstallerSource installer = vendor_installer();
  DownloadOptions download;
  std::function<std::span<const unsigned char>()> own_plugin = radio_plugin_image;
  game::Host host;
};

// Registers install_teamspeak, detect_teamspeak, radio_status,
// set_radio_transcripts, ts_link_status, ts_online, ts_send_code,
// ts_confirm_code and ts_unlink.
void register_teamspeak_commands(core::CommandTable& table, TeamspeakServices services = {});

// Where a window driven by WebDriver (started with --automation under
// WebKitWebDriver) takes the installer from instead: the environment's
// TAVRO_TEAMSPEAK_INSTALLER, "<address> <sha256>". None otherwise.
std::optional<InstallerSource> test_installer(const std::vector<std::string>& argv);

// The commands, the radio relay thread, and the TeamSpeak hooks of the
// getting-started report and of the game start.
void wire_teamspeak(core::StartupHooks& hooks, core::CommandTable& table);

}  // namespace tavro::teamspeak
