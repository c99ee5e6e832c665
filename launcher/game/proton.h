// Arma 3 under Proton: which Steam, library, prefix and Proton build start
// the game, what the Proton pane reports about them, and the Proton command
// that starts a Windows program in Arma's prefix.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"
#include "launcher/core/settings.h"

namespace tavro::game {

struct ProtonInstall {
  std::string steam;
  std::string library;
  std::string compat_data;
  std::string proton_dir;
  std::optional<std::string> version;
};
constexpr auto json_fields(const ProtonInstall*) {
  using namespace json;
  using P = ProtonInstall;
  return fields(required("steam", &P::steam), required("library", &P::library),
                required("compat_data", &P::compat_data), required("proton_dir", &P::proton_dir),
                required("version", &P::version));
}

struct ProtonStatus {
  std::optional<ProtonInstall> proton;
  bool prefix_ready = false;
  bool steam_running = false;
  bool battleye_runtime = false;
  bool needs_steam_run = false;
  std::optional<std::string> error;
};
constexpr auto json_fields(const ProtonStatus*) {
  using namespace json;
  using S = ProtonStatus;
  return fields(required("proton", &S::proton), required("prefix_ready", &S::prefix_ready),
                required("steam_running", &S::steam_running), required("battleye_runtime", &S::battleye_runtime),
                required("needs_steam_run", &S::needs_steam_run), required("error", &S::error));
}

// Where this machine's processes and system files are read; tests point
// these into a temporary tree.
struct Host {
  std::filesystem::path proc = "/proc";
  std::filesystem::path root = "/";
};

struct ProtonSetup {
  std::optional<std::filesystem::path> steam;
  std::optional<std::filesystem::path> library;
  std::optional<std::filesystem::path> compat_data;
  std::optional<std::filesystem::path> proton_dir;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> battleye_runtime;
  bool prefix_ready = false;
  bool steam_running = false;
  bool needs_steam_run = false;
  std::optional<std::string> error;  // why Proton can't start the game
};

// The Proton folder: the player's choice, else the Proton that made Arma's
// prefix, else the newest installed one.
ProtonSetup find_proton_setup(const core::Settings& settings, const Host& host = {});

ProtonStatus proton_status(const ProtonSetup& setup);

// "proton run <program> <args>" (through steam-run where the system needs
// it) with the environment Proton expects for Arma 3.
struct ProcessStart {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
Result<ProcessStart> proton_start(const ProtonSetup& setup, const std::filesystem::path& program,
                                  std::vector<std::string> args, bool battleye);

}  // namespace tavro::game
