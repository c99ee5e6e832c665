/*
 * Checks which arguments start the launcher, which print help or the version and which are
 * refused, and that the printed text reaches the right descriptor. The first test runs a table of
 * argument lists through a helper that turns each parsed result into a short string, checking
 * status and streams on the way. The later tests look at the help text itself, then write parsed
 * results into pipes and into descriptors that fail, comparing exit status and output.
 */
#include "launcher/shell/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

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
    // Joined, so one check shows that a normal start leaves both texts empty.
    EXPECT_EQ(line.out + line.err, "");
    return "start";
  }
  if (line.status == 0) {
    EXPECT_EQ(line.err, "");
    if (line.out.starts_with("Usage: tavro-launcher")) return "help";
    if (line.out == "Tavro Launcher " + std::string(core::kVersion) + "\n") return "version";
    // Unrecognised output with status 0 matches no expected value, so the failing case shows the
    // text itself.
    return "printed " + line.out;
  }
  // A refusal has status 2, which keeps it apart from the 1 of a failed write.
  EXPECT_EQ(line.status, 2);
  EXPECT_EQ(line.out, "");
  EXPECT_TRUE(line.err.ends_with("\nRun 'tavro-launcher --help' to see its options.\n")) << line.err;
  return line.err.substr(0, line.err.find('\n'));
}

TEST(LauncherOptions, HelpAndVersionEndTheProgramAndUnknownOptionsAreRefused) {
  const std::string link = "tavro://join?server=1&community=play.example.org";
  // Help wins over an unknown option before it and over a misused `--help=x`, so reading can't
  // stop at the first fault. Arguments after `--` start the launcher even when they look like
  // options.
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
      {{"--help=x"}, "tavro-launcher: the option --help takes no value"},
      {{"--version=1.0.0"}, "tavro-launcher: the option --version takes no value"},
      {{"-h="}, "tavro-launcher: the option -h takes no value"},
      {{"--automation=yes"}, "tavro-launcher: the option --automation takes no value"},
      {{"--g-fatal-warnings=1"}, "tavro-launcher: the option --g-fatal-warnings takes no value"},
      {{"--help=x", "--help"}, "help"},
      {{"--", "--help=x"}, "start"},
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
  // Finds the longest line in bytes: "ab\ncdef\n" gives 2, then 7 - 3 = 4. Text after the last
  // newline isn't measured.
  std::size_t width = 0;
  for (std::size_t at = 0, eol; (eol = help.out.find('\n', at)) != std::string::npos; at = eol + 1)
    width = std::max(width, eol - at);
  EXPECT_LE(width, 80u) << "it fits a terminal";
}

// What a line that ends the program prints, written to real descriptors: a
// failed write of the help or the version is an error with status 1, said on
// standard error, never a silent success.
TEST(LauncherOptions, AHelpOrVersionThatCantBeWrittenFails) {
  // Owns both ends; -1 marks an end that the destructor must not close.
  struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
    // What was written, once the writing end is closed.
    std::string read_all() {
      ::close(fds[1]);
      // Without this the destructor would close the same number again, by then perhaps another
      // descriptor.
      fds[1] = -1;
      std::string out;
      char buffer[4096];
      // The read returns 0 only once no writing end is open, so the close above keeps this loop
      // from waiting forever.
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
      return out;
    }
  };
  const CommandLine help = read_command_line({"tavro-launcher", "--help"});
  const CommandLine version = read_command_line({"tavro-launcher", "--version"});
  const CommandLine refused = read_command_line({"tavro-launcher", "--help=x"});
  {
    // Everything is written before anything is read, on one thread, so each text must fit in the
    // pipe's buffer or the write would block.
    Pipe out, err;
    EXPECT_EQ(print_command_line(help, out.fds[1], err.fds[1]), 0);
    EXPECT_EQ(out.read_all(), help.out);
    EXPECT_EQ(err.read_all(), "");
  }
  {
    Pipe out, err;
    EXPECT_EQ(print_command_line(refused, out.fds[1], err.fds[1]), 2);
    EXPECT_EQ(out.read_all(), "");
    EXPECT_EQ(err.read_all(), refused.err);
  }
  // A full disk, and an output that can't be written (as a closed one).
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Writing to a descriptor opened only for reading fails with EBADF, without using a closed
  // number that a later open could take.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  for (const auto& [fd, cause] : {std::pair{full, ENOSPC}, std::pair{read_only, EBADF}}) {
    for (const CommandLine* line : {&help, &version}) {
      Pipe err;
      EXPECT_EQ(print_command_line(*line, fd, err.fds[1]), 1) << line->out;
      // The whole text is compared, so anything extra on standard error fails too.
      EXPECT_EQ(err.read_all(), std::string("tavro-launcher: write error: ") + std::strerror(cause) + "\n");
    }
  }
  ::close(full);
  ::close(read_only);
}

}  // namespace
}  // namespace tavro::shell
