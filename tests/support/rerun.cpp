/*
 * Runs the current test once more in a new process with a lower soft limit on descriptors, and
 * hands back its exit status and output. An environment variable marks the child, so the same test
 * body can ask is_rerun() which side it is on.
 */
#include "tests/support/rerun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace tavro::test {

namespace {
constexpr const char* kRerun = "TAVRO_TEST_RERUN";
}

bool is_rerun() { return std::getenv(kRerun) != nullptr; }

Rerun rerun_current_test(rlim_t soft_limit, const std::vector<std::pair<std::string, std::string>>& env) {
  namespace fs = std::filesystem;
  // Null outside a running test, so this must be called from a test's body or fixture.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(),
                                std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::vector<std::string> vars{std::string(kRerun) + "=1"};
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // These point into the strings of args and vars, which must not change until the spawn is done.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  TempDir dir;
  const fs::path out = dir / "output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Sharing one open file, and so one offset, keeps stdout and stderr from overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The new process takes this one's limits: lowered around its start only.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  rlimit lowered = own;
  // The hard limit stays as it was, so raising the soft one back needs no privilege. Until then
  // the whole process, other threads included, lives under the lower limit.
  lowered.rlim_cur = soft_limit;
  Rerun run;
  pid_t pid = -1;
  int rc = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0 ? 0 : errno;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    run.output = "couldn't run the test again: error " + std::to_string(rc);
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves status at its initial value.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.output = read_file(out);
  return run;
}

}  // namespace tavro::test
