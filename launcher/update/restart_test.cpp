#include "launcher/update/restart.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tavro::update {
namespace {

using namespace std::chrono_literals;

// A child process that runs until it is killed; reaped only when the test
// says. Signals go to its own id only: never to 0 or -1, which would reach
// whole process groups.
struct Child {
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~Child() {
    end();
    reap();
  }
  void end() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  void reap() {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A wait whose clock only moves when it sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  std::function<void()> on_sleep;
  ProcessWait wait() {
    ProcessWait w;
    w.now = [this] { return now; };
    w.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      ++sleeps;
      if (on_sleep) on_sleep();
    };
    return w;
  }
};

TEST(ReplacedLauncher, AnEndedProcessCountsAsEndedBeforeItIsReaped) {
  Child child;
  ASSERT_GT(child.pid, 0);
  const pid_t pid = child.pid;
  EXPECT_TRUE(process_running(pid));
  EXPECT_TRUE(process_running(::getpid()));
  child.end();
  // Its parent may be slow to collect it; the wait only lasts until the kill lands.
  ProcessWait wait;
  wait.sleep = [](std::chrono::milliseconds) { ::usleep(1000); };
  EXPECT_TRUE(wait_for_process_end(pid, 10s, wait));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), pid) << "it was still there to be reaped";
  child.pid = -1;  // reaped above
  EXPECT_FALSE(process_running(pid));
}

TEST(ReplacedLauncher, WaitsUntilTheOldProcessEnds) {
  Child child;
  FakeClock clock;
  clock.on_sleep = [&] {
    if (clock.sleeps == 3) {
      child.end();
      child.reap();
    }
  };
  const pid_t pid = child.pid;
  EXPECT_TRUE(wait_for_process_end(pid, kReplacedWaitLimit, clock.wait()));
  EXPECT_EQ(clock.sleeps, 3);
}

TEST(ReplacedLauncher, GivesUpAfterItsLimit) {
  Child child;
  FakeClock clock;
  EXPECT_FALSE(wait_for_process_end(child.pid, kReplacedWaitLimit, clock.wait()));
  EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(kReplacedWaitLimit));
  EXPECT_EQ(clock.sleeps, kReplacedWaitLimit / kReplacedPoll);
}

TEST(ReplacedLauncher, OnlyAStartByAnUpdateWaitsAndTheMarkIsNotPassedOn) {
  ::unsetenv(kReplacesVariable);
  wait_for_replaced_launcher();  // returns at once without the variable

  Child child;
  child.end();
  ::setenv(kReplacesVariable, std::to_string(child.pid).c_str(), 1);
  wait_for_replaced_launcher();
  EXPECT_EQ(std::getenv(kReplacesVariable), nullptr);

  ::setenv(kReplacesVariable, "not a process", 1);
  wait_for_replaced_launcher();
  EXPECT_EQ(std::getenv(kReplacesVariable), nullptr);
}

}  // namespace
}  // namespace tavro::update
