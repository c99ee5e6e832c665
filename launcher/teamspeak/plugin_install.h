// Installing the TeamSpeak plugins a server's radio mod needs: the radio
// mod's own plugin files and, for ACRE2, Tavro's radio plugin (with its
// control key beside it), into the plugins folder of the TeamSpeak 3 client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "launcher/core/settings.h"
#include "launcher/service/server_records.h"
#include "launcher/teamspeak/discovery.h"
#include "launcher/teamspeak/plugin_files.h"
#include "launcher/teamspeak/radio_plugin_status.h"

namespace tavro::teamspeak {

// The radio mod a mod's name and folder name point to: lower-cased, "-" and
// "_" read as blanks, "acre2" or "acre 2" is ACRE2, else "task force" or
// "tfar" is TFAR.
std::optional<RadioMod> radio_mod_kind(const service::ServerMod& mod);

// The server's radio mod (decided by the first mod with a known Workshop id,
// else by the first mod whose name says so) and its mods of that kind: those
// with a known id of that kind first, then the others that are of that kind
// by name and carry no known id, each group in the server's order.
std::optional<std::pair<RadioMod, std::vector<service::ServerMod>>> radio_mods_of(
    const std::vector<service::ServerMod>& mods);

enum class PluginState { up_to_date, installed, locked };
std::string_view plugin_state_name(PluginState state);

// Tavro's plugin image, and the control key file for the plugin's keyed
// loopback port (only when the settings hold a key): the files installed
// after ACRE2's own.
std::vector<PluginFile> ts_plugin_files(std::span<const unsigned char> own_plugin, const std::string& key);

// Copies the files into the plugins folder in order, each streamed into a
// temporary file (its name plus ".tavro-tmp", never written through a link)
// renamed over the target, and only when its bytes differ; Tavro's plugin
// never over one whose version marker is newer. A file that can't be
// replaced because access is denied ends the run as `locked`. Runs in the
// process are serialised, so two never share a temporary file.
Result<PluginState> install_radio_plugin(const std::vector<PluginFile>& files,
                                         const std::filesystem::path& plugins_dir);

// The TeamSpeak 3 client the plugins go to: the one the settings name when
// it passes the check, else the one found in Arma's prefix.
std::optional<std::filesystem::path> plugin_client(const core::Settings& settings, const TsDirs& dirs);

// Writes the settings' radio plugin key into the key file beside Tavro's
// plugin, in the plugins folder of the client above, when the plugin is
// installed there (else there is nothing to do). A running TeamSpeak reads
// the key file at every connection, so it takes the new key at once.
Status write_plugin_key(const core::Settings& settings);

// Installs or refreshes the server's radio plugins; never fails as a whole:
// every problem lands in the status's `error`. `own_plugin` is the image of
// Tavro's radio plugin that ACRE2 servers also get.
RadioPluginStatus install_ts_plugin(const core::Settings& settings, const service::Server& server,
                                    std::span<const unsigned char> own_plugin);

}  // namespace tavro::teamspeak
