// Test fixture: a Steam installation in a temporary HOME, with libraries,
// Arma 3, its Proton prefix and Proton builds whose `proton` script records
// how it was started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavro::game::test {

namespace fs = std::filesystem;

class SteamHome {
 public:
  SteamHome();   // HOME points into the fixture
  ~SteamHome();  // HOME restored
  SteamHome(const SteamHome&) = delete;
  SteamHome& operator=(const SteamHome&) = delete;

  fs::path home() const { return dir / "home"; }
  // ~/.local/share/Steam, with ~/.steam/steam and ~/.steam/root linking to it.
  fs::path native_steam() const;
  fs::path flatpak_steam() const;
  // A library folder outside HOME.
  fs::path library(std::string_view name) const;

  fs::path write(const fs::path& file, std::string_view text) const;
  // <library>/steamapps/common/Arma 3/arma3_x64.exe
  fs::path install_arma(const fs::path& library) const;
  // Arma's compat data with the prefix's user folder; gives the compat data.
  fs::path make_prefix(const fs::path& library) const;
  // A Proton build in `folder`; its version file holds `version_line`.
  fs::path install_proton(const fs::path& folder, std::string_view version_line = "1700000000 proton-9.0-1") const;

  struct Run {
    std::string cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the variables Proton and the game read
  };
  // Waits (up to ten seconds) until `count` programs started through a fake
  // Proton have recorded their start, and gives those records.
  std::vector<Run> wait_for_runs(std::size_t count = 1) const;
  // How many have recorded so far.
  std::size_t runs_so_far() const;

  tavro::test::TempDir dir;

 private:
  std::string old_home_;
};

// A "libraryfolders.vdf" in Steam's layout.
std::string library_folders_vdf(const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& libraries);

// A shell script that records its working folder, arguments and the Proton
// variables into a file of its own in `folder`.
std::string recording_script(const fs::path& folder);

}  // namespace tavro::game::test
