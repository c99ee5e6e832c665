// The launcher's command line, read before anything else happens: `--help`
// and `--version` print and end the program without a window, without
// touching the configuration folder and without handing anything to a
// launcher that already runs; an unknown option is refused the same way.
// Everything else starts the launcher as before: a join link (what the
// desktop's link handler passes), GTK's own options, which gtk_init takes
// later, and `--automation`, which WebKitWebDriver passes.
#pragma once

#include <string>
#include <vector>

namespace tavro::shell {

struct CommandLine {
  bool start = true;  // else the program ends at once with `status`
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Reads the arguments (the program first).
CommandLine read_command_line(const std::vector<std::string>& args);

// Writes what a line that ends the program prints to the descriptors `out`
// and `err`, and gives the program's exit status. Help or a version that
// can't be written (a full disk, a closed output) is no success: standard
// error says "tavro-launcher: write error: " and the cause, and the status
// is 1.
int print_command_line(const CommandLine& line, int out, int err);

}  // namespace tavro::shell
