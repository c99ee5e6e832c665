/*
 * Makes the launcher the current user's handler for its link scheme. The desktop entry is written
 * into the user's applications directory first, and xdg-mime is then told to use it by file name,
 * so the order matters. Any failing step ends the registration with an error that says which one
 * it was.
 */
#include "launcher/shell/link_scheme.h"

#include <chrono>
#include <cstdlib>

#include "launcher/platform/files.h"
#include "launcher/platform/process.h"
#include "launcher/update/exe_swap.h"

namespace tavro::shell {

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted, with the characters the desktop entry
// format reserves inside quotes escaped and "%" doubled (a lone one starts a
// field code such as %u), then the backslashes of the string value itself
// doubled.
std::string exec_argument(const std::string& arg) {
  // First pass, the quoting: a$b becomes "a\$b" and 50% becomes "50%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Second pass, over the quoted text: "a\$b" becomes "a\\$b", and one backslash in the path ends
  // up as four.
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string desktop_entry(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavro Launcher\n"
         "Comment=Opens tavro:// join links in the Tavro Launcher\n"
         "Exec=" +
         exec_argument(exe.string()) +
         " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/tavro;\n";
}

Result<fs::path> applications_dir() {
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && fs::path(d).is_absolute())
    return fs::path(d) / "applications";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share/applications";
  return Error("neither XDG_DATA_HOME nor HOME is set");
}

Status register_link_scheme(const fs::path& exe) {
  TAVRO_TRY(fs::path dir, applications_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A directory that already exists isn't an error here.
  if (ec) return Error("couldn't create " + dir.string()).caused_by(ec.message());
  fs::path file = dir / kDesktopFileName;
  if (auto st = platform::replace_file(file, file.string() + ".tmp", desktop_entry(exe)); !st)
    return st.error().context("couldn't write " + file.string());
  TAVRO_TRY(std::optional<int> status, platform::run_and_wait("xdg-mime",
                                                                 {"default", kDesktopFileName, "x-scheme-handler/tavro"},
                                                                 std::chrono::seconds(60)));
  // No status means the time limit ran out, which is kept apart from a non-zero exit.
  if (!status) return Error("xdg-mime didn't finish within a minute");
  if (*status != 0) return Error("xdg-mime failed with exit status " + std::to_string(*status));
  return {};
}

void wire_link_scheme(core::StartupHooks& hooks) {
  // The executable's path is looked up when the hook runs, not when it is wired, so a failed
  // lookup becomes the hook's own error.
  hooks.register_link_scheme = []() -> Status {
    TAVRO_TRY(fs::path exe, update::own_exe_path());
    return register_link_scheme(exe);
  };
}

}  // namespace tavro::shell
