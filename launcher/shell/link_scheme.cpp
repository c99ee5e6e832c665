#include "launcher/shell/link_scheme.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "launcher/platform/files.h"
#include "launcher/update/exe_swap.h"

extern char** environ;

namespace tavro::shell {

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted, with the characters the desktop entry
// format reserves inside quotes escaped and "%" doubled (a lone one starts a
// field code such as %u), then the backslashes of the string value itself
// doubled.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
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
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && fs::path(d).is_absolute())
    return fs::path(d) / "applications";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share/applications";
  return Error("neither XDG_DATA_HOME nor HOME is set");
}

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return Error(program + " isn't installed");
  if (rc != 0) return Error("couldn't run " + program).caused_by(platform::os_error_text(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Error("couldn't wait for " + program).caused_by(platform::os_error_text(errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Error(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

Status register_link_scheme(const fs::path& exe) {
  TAVRO_TRY(fs::path dir, applications_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("couldn't create " + dir.string()).caused_by(ec.message());
  fs::path file = dir / kDesktopFileName;
  if (auto st = platform::replace_file(file, file.string() + ".tmp", desktop_entry(exe)); !st)
    return st.error().context("couldn't write " + file.string());
  TAVRO_TRY(int status, run_and_wait("xdg-mime", {"default", kDesktopFileName, "x-scheme-handler/tavro"}));
  if (status != 0) return Error("xdg-mime failed with exit status " + std::to_string(status));
  return {};
}

void wire_link_scheme(core::StartupHooks& hooks) {
  hooks.register_link_scheme = []() -> Status {
    TAVRO_TRY(fs::path exe, update::own_exe_path());
    return register_link_scheme(exe);
  };
}

}  // namespace tavro::shell
