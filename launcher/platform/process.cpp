#include "launcher/platform/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "launcher/platform/files.h"

extern char** environ;

namespace tavro::platform {

namespace {

Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child checks that it can run the program before the parent returns:
  // posix_spawn reports a missing program through its result.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(os_error_text(rc));
  return pid;
}

}  // namespace

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const SpawnOptions& options) {
  TAVRO_TRY(pid_t pid, spawn(program, args, options));
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<int> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const SpawnOptions& options) {
  TAVRO_TRY(pid_t pid, spawn(program, args, options));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Error(os_error_text(errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Error(program.filename().string() + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

Status open_with_system(const std::string& target) {
  auto st = spawn_detached("/usr/bin/xdg-open", {target});
  if (!st) return Error("couldn't run xdg-open", st.error());
  return {};
}

}  // namespace tavro::platform
