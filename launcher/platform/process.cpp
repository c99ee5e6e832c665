#include "launcher/platform/process.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "launcher/platform/files.h"

extern char** environ;

namespace tavro::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Children nobody waits for yet: a thread the system couldn't make is tried
// again for them at the next start of a program.
std::mutex g_unreaped_lock;
std::vector<pid_t> g_unreaped;

// Reaps a child nobody waits for, on a thread of its own. When the system
// can't make one (its limit on threads reached), the child is kept for the
// next call: it can't be lost, and nothing is thrown at a caller that
// started a program well.
void reap_in_background(pid_t pid) {
  std::lock_guard guard(g_unreaped_lock);
  g_unreaped.push_back(pid);
  std::erase_if(g_unreaped, [](pid_t child) {
    try {
      std::thread([child] {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  });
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

// The limit on open files this process started with, taken before anything
// in it can raise it: a sync raises its soft limit as far as 65,536 (more
// files wait for their flush), and a program started with that limit breaks
// if it waits on descriptors with select(), which takes none past 1,023.
const std::optional<rlimit> g_open_files_at_start = []() -> std::optional<rlimit> {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return limit;
}();

// The limit on open files a started program gets: the soft limit the
// launcher started with (within the hard limit now), or none to set when
// the launcher's is still that.
std::optional<rlimit> child_open_file_limit() {
  rlimit now{};
  if (!g_open_files_at_start || ::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
  rlimit child = now;
  child.rlim_cur = std::min(g_open_files_at_start->rlim_cur, now.rlim_max);
  if (child.rlim_cur == now.rlim_cur) return std::nullopt;
  return child;
}

// A started process, or the OS's error number.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

// Everything the new process does before the program replaces it, prepared
// beforehand: between the fork and the program only system calls run.
struct ChildPlan {
  std::vector<char*> candidates;  // the paths to try, in order
  char* const* argv;
  char* const* envp;
  const char* cwd;
  bool quiet;
  std::optional<rlimit> open_files;
  rlim_t highest_fd;  // no descriptor of the launcher's is at or above it
};

// Tells the launcher why the program couldn't start, and ends the child.
[[noreturn]] void fail_child(int report, int error) {
  [[maybe_unused]] ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan, int report) {
  auto fail = [report](int error) { fail_child(report, error); };
  if (plan.quiet) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    for (int fd : {0, 1, 2})
      if (::dup2(null, fd) < 0) fail(errno);
    if (null > 2) ::close(null);
  }
  // Only the standard descriptors go along (and the report, closed by the
  // program's start): the launcher opens its own close-on-exec, but
  // libraries (libcurl's internal socket pairs) do not.
  if ((report > 3 && ::close_range(3, static_cast<unsigned>(report) - 1, 0) != 0) ||
      ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0) != 0) {
    for (rlim_t fd = 3; fd < plan.highest_fd; ++fd)  // a kernel before close_range
      if (fd != static_cast<rlim_t>(report)) ::close(static_cast<int>(fd));
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
  if (plan.open_files && ::setrlimit(RLIMIT_NOFILE, &*plan.open_files) != 0) fail(errno);
  // As the PATH search of the C library: a candidate that is missing or
  // can't be entered is passed over; permission denied on one is the answer
  // when none runs.
  int last = ENOENT;
  bool denied = false;
  for (char* path : plan.candidates) {
    ::execve(path, plan.argv, plan.envp);
    last = errno;
    if (last == EACCES)
      denied = true;
    else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ELOOP && last != ENAMETOOLONG)
      fail(last);
  }
  fail_child(report, denied ? EACCES : last);
}

// The paths a program named without a folder is looked for at: each folder
// of the PATH in order (an empty one is the working folder).
std::vector<std::string> in_path(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t colon = path.find(':', from);
    const std::string folder = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    out.push_back(folder.empty() ? name : folder + "/" + name);
    if (colon == std::string::npos) return out;
    from = colon + 1;
  }
}

// Starts the program (looked up in the PATH when `search` is set and its
// name has no folder). The result comes once the program runs or the start
// failed: the child reports a failure through a pipe the program's start
// closes.
Started start(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
              bool search) {
  if (program.empty()) return {-1, ENOENT};
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_store);
  std::vector<std::string> env_store = environment(options.env);
  std::vector<char*> envp = pointers(env_store);
  std::vector<std::string> paths =
      search && program.find('/') == std::string::npos ? in_path(program) : std::vector<std::string>{program};
  rlimit now{};
  const rlim_t highest_fd = ::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != RLIM_INFINITY
                                ? now.rlim_cur
                                : static_cast<rlim_t>(1) << 20;
  ChildPlan plan{{}, argv.data(), envp.data(), options.cwd ? options.cwd->c_str() : nullptr, options.quiet,
                 child_open_file_limit(), highest_fd};
  for (auto& p : paths) plan.candidates.push_back(p.data());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  if (report[1] < 3) {  // above the standard descriptors, which the child replaces
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return {-1, error};
    }
    report[1] = moved;
  }
  // The C library's fork handlers are not run: the child only makes system
  // calls, whatever other threads held at the fork.
  const pid_t pid = ::_Fork();
  if (pid == 0) run_child(plan, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, fork_error};
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof error)) return {pid, 0};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {-1, error};
}

// Run by GLib in the new process between its fork and the program: a system
// call only.
void set_open_file_limit(gpointer limit) { ::setrlimit(RLIMIT_NOFILE, static_cast<const rlimit*>(limit)); }

// The desktop's default program for the address: the one of its scheme,
// else the one of its file's type.
GAppInfo* default_program(const std::string& uri) {
  GAppInfo* app = nullptr;
  if (gchar* scheme = g_uri_parse_scheme(uri.c_str())) {
    if (*scheme) app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (!app) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    app = g_file_query_default_handler(file, nullptr, nullptr);
    g_object_unref(file);
  }
  return app;
}

// GIO's default program for the address; its error text on failure. A
// program GIO starts gets the launcher's starting limit on open files as
// every other: it is looked up as GIO's launcher looks it up, and started
// with GLib's hook in the new process (one that D-Bus starts is the session
// bus's child). When none is found, GIO's launcher does it all: inside a
// sandbox it asks the desktop portal, whose program is not the launcher's
// child; elsewhere it says why nothing opens the address.
Status open_with_gio(const std::string& target) {
  std::string uri = target;
  if (target.starts_with('/')) {
    gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!file_uri) return Error("not a path GIO can name");
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  bool opened = false;
  GAppInfo* app = default_program(uri);
  std::optional<rlimit> limit = child_open_file_limit();
  if (app && G_IS_DESKTOP_APP_INFO(app)) {
    GList* uris = g_list_append(nullptr, uri.data());
    opened = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                       limit ? set_open_file_limit : nullptr,
                                                       limit ? &*limit : nullptr, nullptr, nullptr, &error);
    g_list_free(uris);
  } else {
    opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  }
  if (app) g_object_unref(app);
  if (opened) return {};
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

Result<int> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const SpawnOptions& options) {
  Started child = start(program.string(), args, options, false);
  if (child.error) return Error(os_error_text(child.error));
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0)
    if (errno != EINTR) return Error(os_error_text(errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Error(program.filename().string() + " was ended by signal " + std::to_string(WTERMSIG(status)));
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
