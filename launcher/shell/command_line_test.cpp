#include "launcher/shell/command_line.h"

#include <gtest/gtest.h>

#include "launcher/core/version.h"

namespace tavro::shell {
namespace {

using Args = std::vector<std::string>;

// What a command line comes to: "start", "help", "version", or the refusal's
// first line.
std::string outcome(const Args& rest) {
  Args args = {"tavro-launcher"};
  args.insert(args.end(), rest.begin(), rest.end());
  const CommandLine line = read_command_line(args);
  if (line.start) {
    EXPECT_EQ(line.out + line.err, "");
    return "start";
  }
  if (line.status == 0) {
    EXPECT_EQ(line.err, "");
    if (line.out.starts_with("Usage: tavro-launcher")) return "help";
    if (line.out == "Tavro Launcher " + std::string(core::kVersion) + "\n") return "version";
    return "printed " + line.out;
  }
  EXPECT_EQ(line.status, 2);
  EXPECT_EQ(line.out, "");
  EXPECT_TRUE(line.err.ends_with("\nRun 'tavro-launcher --help' to see its options.\n")) << line.err;
  return line.err.substr(0, line.err.find('\n'));
}

TEST(LauncherOptions, HelpAndVersionEndTheProgramAndUnknownOptionsAreRefused) {
  const std::string link = "tavro://join?server=1&community=play.example.org";
  const std::vector<std::pair<Args, std::string>> cases = {
      {{}, "start"},
      {{link}, "start"},  // the desktop's link handler passes the link alone
      {{"--automation"}, "start"},
      {{"--automation", link}, "start"},
      {{"--display=:1", "--class", "Tavro", "--name=tavro", "--g-fatal-warnings", link}, "start"},
      {{"--gtk-module", "canberra-gtk-module"}, "start"},
      {{"--", "--not-an-option"}, "start"},
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{link, "--help"}, "help"},
      {{"--no-such-option", "--help"}, "help"},
      {{"--version"}, "version"},
      {{"--automation", "--version"}, "version"},
      {{"--", "--help"}, "start"},
      {{"--no-such-option"}, "tavro-launcher: unknown option --no-such-option"},
      {{"--no-such-option=1"}, "tavro-launcher: unknown option --no-such-option"},
      {{link, "-x"}, "tavro-launcher: unknown option -x"},
      {{"--helps"}, "tavro-launcher: unknown option --helps"},
      {{"--display"}, "tavro-launcher: the option --display needs a value"},
      // "--class" takes the next argument as its value, whatever it is.
      {{"--class", "--no-such-option"}, "start"},
  };
  for (const auto& [args, expected] : cases) {
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    EXPECT_EQ(outcome(args), expected) << "tavro-launcher" << shown;
  }
}

TEST(LauncherOptions, HelpNamesTheOptionsAndTheEnvironment) {
  const CommandLine help = read_command_line({"tavro-launcher", "--help"});
  for (const char* named : {"--help", "--version", "tavro://", "--display", "TAVRO_LAUNCHER_CONFIG", "XDG_CONFIG_HOME"})
    EXPECT_NE(help.out.find(named), std::string::npos) << named;
  std::size_t width = 0;
  for (std::size_t at = 0, eol; (eol = help.out.find('\n', at)) != std::string::npos; at = eol + 1)
    width = std::max(width, eol - at);
  EXPECT_LE(width, 80u) << "it fits a terminal";
}

}  // namespace
}  // namespace tavro::shell
