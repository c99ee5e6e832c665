#include "launcher/shell/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "launcher/core/version.h"

namespace tavro::shell {

namespace {

constexpr std::string_view kProgram = "tavro-launcher";

// GTK's own options (GTK 3, with GDK's and the X11 back end's), which
// gtk_init takes from the command line: each with a value ("--display=:1" or
// "--display :1") but one.
constexpr std::array<std::string_view, 8> kGtkValueOptions = {
    "--display", "--class", "--name", "--gtk-module", "--gtk-debug", "--gtk-no-debug", "--gdk-debug", "--gdk-no-debug"};
constexpr std::string_view kGtkFlag = "--g-fatal-warnings";

// WebKitWebDriver starts the launcher with it; it means something only
// under the driver, so no player needs to know it.
constexpr std::string_view kAutomation = "--automation";

// The options that take no value: "--help=x" names one that exists.
constexpr std::array<std::string_view, 5> kFlags = {"--help", "-h", "--version", kAutomation, kGtkFlag};

std::string help_text() {
  std::string text;
  text += "Usage: tavro-launcher [OPTION]... [tavro://JOIN-LINK]\n";
  text += "\n";
  text += "The Tavro Launcher signs you in to your Arma 3 community, keeps a server's mods\n";
  text += "in sync, checks Arma 3, Steam and TeamSpeak, and starts the game (on Linux under\n";
  text += "Steam's Proton). Started with a join link (tavro://...), it opens that server;\n";
  text += "when a launcher already runs, the link goes to that one.\n";
  text += "\n";
  text += "Options:\n";
  text += "  -h, --help     show this help and exit\n";
  text += "      --version  show the launcher's version and exit\n";
  text += "GTK's own options (--display=DISPLAY, --class=CLASS, --name=NAME and the like)\n";
  text += "work as in every GTK program.\n";
  text += "\n";
  text += "Environment:\n";
  text += "  TAVRO_LAUNCHER_CONFIG  the folder of the launcher's settings and log; by\n";
  text += "                         default gg.tavro.launcher in XDG_CONFIG_HOME\n";
  text += "  XDG_CONFIG_HOME        the folder of your settings (usually ~/.config)\n";
  return text;
}

CommandLine refuse(const std::string& why) {
  return {false, 2, "",
          std::string(kProgram) + ": " + why + "\nRun '" + std::string(kProgram) + " --help' to see its options.\n"};
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& args) {
  // Asking for help or the version wins over anything else on the line.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help" || args[i] == "-h") return {false, 0, help_text(), ""};
    if (args[i] == "--version") return {false, 0, "Tavro Launcher " + std::string(core::kVersion) + "\n", ""};
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;  // what follows is no option
    if (!arg.starts_with('-')) continue;  // a join link, or whatever the desktop passes
    if (arg == kAutomation || arg == kGtkFlag) continue;
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    if (std::find(kFlags.begin(), kFlags.end(), name) != kFlags.end())
      return refuse("the option " + std::string(name) + " takes no value");
    if (std::find(kGtkValueOptions.begin(), kGtkValueOptions.end(), name) == kGtkValueOptions.end())
      return refuse("unknown option " + std::string(name));
    if (name.size() < arg.size()) continue;  // "--name=value"
    if (i + 1 == args.size()) return refuse("the option " + arg + " needs a value");
    ++i;  // "--name value"
  }
  return {};
}

namespace {

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int print_command_line(const CommandLine& line, int out, int err) {
  if (const int failed = write_all(out, line.out); failed != 0) {
    write_all(err, std::string(kProgram) + ": write error: " + std::strerror(failed) + "\n");
    return 1;
  }
  write_all(err, line.err);  // a refusal that can't be said still ends with its status
  return line.status;
}

}  // namespace tavro::shell
