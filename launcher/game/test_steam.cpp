/*
 * Builds the fixture's folders and files on disk and reads back what fake Proton runs recorded.
 * HOME is redirected for as long as a SteamHome lives, so the launcher's lookups land inside the
 * temporary folder. install_proton places a script that writes one record per start into the runs
 * folder, and wait_for_runs polls that folder and parses the records.
 */
#include "launcher/game/test_steam.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavro::game::test {

SteamHome::SteamHome() {
  const char* h = std::getenv("HOME");
  // Copied before setenv below, which may make the pointer from getenv invalid.
  old_home_ = h ? h : "";
  fs::create_directories(home());
  setenv("HOME", home().c_str(), 1);
}

SteamHome::~SteamHome() { setenv("HOME", old_home_.c_str(), 1); }

fs::path SteamHome::native_steam() const {
  fs::path real = home() / ".local/share/Steam";
  fs::create_directories(real / "steamapps");
  fs::create_directories(home() / ".steam");
  // The error is dropped so that a second call, which finds the links already there, still returns
  // the folder.
  std::error_code ec;
  fs::create_directory_symlink(real, home() / ".steam/steam", ec);
  fs::create_directory_symlink(real, home() / ".steam/root", ec);
  return real;
}

fs::path SteamHome::flatpak_steam() const {
  fs::path p = home() / ".var/app/com.valvesoftware.Steam/.local/share/Steam";
  fs::create_directories(p / "steamapps");
  return p;
}

fs::path SteamHome::library(std::string_view name) const {
  fs::path p = dir / "libraries" / name;
  fs::create_directories(p / "steamapps");
  return p;
}

fs::path SteamHome::write(const fs::path& file, std::string_view text) const {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

fs::path SteamHome::install_arma(const fs::path& library) const {
  return write(library / "steamapps/common/Arma 3/arma3_x64.exe", "MZ");
}

fs::path SteamHome::make_prefix(const fs::path& library) const {
  // Spelled out instead of calling compat_data_dir, so a test can compare the two.
  fs::path compat = library / "steamapps/compatdata/107410";
  fs::create_directories(compat / "pfx/drive_c/users/steamuser");
  return compat;
}

fs::path SteamHome::install_proton(const fs::path& folder, std::string_view version_line) const {
  // The script's redirection doesn't create folders, so this one must exist before a run.
  fs::create_directories(dir / "runs");
  fs::path script = write(folder / "proton", recording_script(dir / "runs"));
  fs::permissions(script, fs::perms::owner_all);
  write(folder / "version", std::string(version_line) + "\n");
  return folder;
}

std::size_t SteamHome::runs_so_far() const {
  std::size_t n = 0;
  std::error_code ec;
  // Records still being written end in .tmp and don't count. A missing runs folder sets the error
  // and gives 0.
  for (fs::directory_iterator it(dir / "runs", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".run") ++n;
  return n;
}

std::vector<SteamHome::Run> SteamHome::wait_for_runs(std::size_t count) const {
  // On timeout the records found so far are returned, so a caller may get fewer than count; extra
  // ones are returned too. Directory order is unspecified, so they needn't be in order of start.
  for (int i = 0; i < 10000 && runs_so_far() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<Run> runs;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "runs", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".run") continue;
    Run run;
    std::istringstream in(tavro::test::read_file(it->path()));
    for (std::string line; std::getline(in, line);) {
      // The two fixed prefixes must be tried before the general split, since they contain an
      // equals sign too. A variable is split at its first one, so its value may hold more.
      if (line.rfind("cwd=", 0) == 0) {
        run.cwd = line.substr(4);
      } else if (line.rfind("arg=", 0) == 0) {
        run.args.push_back(line.substr(4));
      } else if (auto eq = line.find('='); eq != std::string::npos) {
        run.env[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

std::string library_folders_vdf(const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& libraries) {
  std::string out = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    std::string escaped;
    // The tokenizer drops one backslash of a pair, so each is written twice: D:\Games goes out as
    // D:\\Games.
    for (char c : libraries[i].first) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    out += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped + "\"\n\t\t\"label\"\t\t\"\"\n";
    out += "\t\t\"apps\"\n\t\t{\n";
    for (auto app : libraries[i].second) out += "\t\t\t\"" + std::to_string(app) + "\"\t\t\"1234\"\n";
    out += "\t\t}\n\t}\n";
  }
  return out + "}\n";
}

std::string recording_script(const fs::path& folder) {
  // The shell replaces $$, left outside the quotes, with its process id, which gives scripts
  // running side by side their own file names.
  std::string out = "'" + folder.string() + "'/$$";
  // The record is renamed to .run once complete, so a reader of .run files doesn't meet a
  // half-written one. The group's status is that of sort, so the rename happens even when grep
  // finds none of the variables.
  return "#!/bin/sh\n"
         "{\n"
         "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
         "  env | grep -E '^(STEAM_COMPAT_DATA_PATH|STEAM_COMPAT_CLIENT_INSTALL_PATH|SteamAppId|SteamGameId|"
         "PROTON_BATTLEYE_RUNTIME|TAVRO_EDEN)=' | sort\n"
         "} > " +
         out + ".tmp && mv " + out + ".tmp " + out + ".run\n";
}

}  // namespace tavro::game::test
