// A radio mod's TeamSpeak plugin package (".ts3_plugin", a ZIP archive from
// the mod folder the community serves), read from a file as the launcher
// reads it. Every file it yields is named by the plain names the plugin
// installer accepts (no root, drive, ".", ".." or empty level, nothing
// Windows reads as a separator), so a package never names a place outside
// TeamSpeak's plugins folder and never fails the install by its names; none
// is one of Tavro's own plugin files; and each file's content, read again as
// the installer writes it, is exactly its declared size within the limits.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "launcher/teamspeak/plugin_files.h"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

bool plain_levels(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    const std::size_t sep = name.find('/');
    const std::string_view level = name.substr(0, sep);
    if (level.empty() || level == "." || level == ".." ||
        level.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return false;
    if (sep == std::string_view::npos) return true;
    name.remove_prefix(sep + 1);
  }
}

// The package file of this process, removed when it ends.
struct PackageFile {
  fs::path path = fs::temp_directory_path() / ("tavro-fuzz-" + std::to_string(::getpid()) + ".ts3_plugin");
  ~PackageFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PackageFile package;
  {
    std::ofstream out(package.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::require(out.good(), "the package file is written");
  }
  auto files = teamspeak::read_ts3_plugin(package.path);
  if (!files) {
    fuzz::require(!files.error().to_string().empty(), "a refused package says why");
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& file : *files) {
    fuzz::require(plain_levels(file.name), "a plugin file is named by plain names");
    fuzz::require(!file.owner_only, "a package's files are for every reader");
    const fs::path joined = (fs::path("/plugins") / file.name).lexically_normal();
    fuzz::require(joined.lexically_relative("/plugins").begin()->string() != "..", "a file lies below the plugins folder");
    fuzz::require(!teamspeak::is_own_plugin_file(file.name), "a package never brings Tavro's own files");
    std::uint64_t size = 0;
    auto written = teamspeak::write_content(file, [&](std::string_view piece) {
      size += piece.size();
      return true;
    });
    fuzz::require(written.ok(), "a file that was read once reads again");
    fuzz::require(size == teamspeak::content_size(file), "a file gives its declared size");
    total += size;
    fuzz::require(size <= teamspeak::PluginLimits{}.entry, "a file stays within its limit");
  }
  fuzz::require(total <= teamspeak::PluginLimits{}.total, "the files stay within the install's limit");
  fuzz::require(files->size() <= teamspeak::PluginLimits{}.entries, "the files are no more than the entries allowed");
  return 0;
}
