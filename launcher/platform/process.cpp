#include "launcher/platform/process.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "launcher/platform/files.h"

extern char** environ;

namespace tavro::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Reaps a child nobody waits for.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The environment of a new process: the launcher's, with `changes` set.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A started process, or the OS's error number.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

// Starts the program (looked up in the PATH when `search` is set).
Started start(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                         bool search) {
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_store);
  std::vector<std::string> env_store = environment(options.env);
  std::vector<char*> envp = pointers(env_store);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.quiet)
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // Only the standard descriptors go along: the launcher opens its own
  // close-on-exec, but libraries (libcurl's internal socket pairs) do not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // posix_spawn reports a program that cannot run through its result: the
  // child checks before the parent returns.
  pid_t pid = 0;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                  : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

// GIO's default program for the address; its error text on failure.
Status open_with_gio(const std::string& target) {
  std::string uri = target;
  if (target.starts_with('/')) {
    gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!file_uri) return Error("not a path GIO can name");
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  Error e(error ? error->message : "no program opens it");
  if (error) g_error_free(error);
  return e;
}

// How long xdg-open may take to answer; one that still runs by then is
// showing the address (some desktops keep it running with the browser).
constexpr std::chrono::milliseconds kOpenerAnswer{2000};

}  // namespace

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const SpawnOptions& options) {
  Started child = start(program.string(), args, options, false);
  if (child.error) return Error(os_error_text(child.error));
  reap_in_background(child.pid);
  return {};
}

Result<std::optional<int>> run_and_wait(const std::string& name, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  SpawnOptions quiet;
  quiet.quiet = true;
  Started child = start(name, args, quiet, true);
  if (child.error == ENOENT) return Error(name + " isn't installed");
  if (child.error) return Error("couldn't run " + name).caused_by(os_error_text(child.error));
  auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(child.pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error("couldn't wait for " + name).caused_by(os_error_text(errno));
    if (got == child.pid) {
      if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
      return Error(name + " was ended by signal " + std::to_string(WTERMSIG(status)));
    }
    if (Clock::now() >= end) {
      reap_in_background(child.pid);
      return std::optional<int>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status open_with_system(const std::string& target) {
  Status gio = open_with_gio(target);
  if (gio) return {};
  Error failure = Error("couldn't open " + target, gio.error());
  auto opener = run_and_wait("xdg-open", {target}, kOpenerAnswer);
  if (!opener) return std::move(failure).caused_by(opener.error().to_string());
  if (!*opener || **opener == 0) return {};
  return std::move(failure).caused_by("xdg-open ended with exit status " + std::to_string(**opener));
}

}  // namespace tavro::platform
