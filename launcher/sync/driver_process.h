// The benchmark's driver (the sync engine without the window) as a child
// process of a test, which reads its output line by line and may end it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tavro::sync::test {

class Driver {
 public:
  explicit Driver(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A crash's signal would write a core file of it.
    rlimit no_core{0, 0};
    ::prlimit(pid_, RLIMIT_CORE, &no_core, nullptr);
    ::close(fds[1]);
    out_ = fds[0];
    ::close(input[0]);
    in_ = input[1];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(in_);
  }

  // The next line of output, or none at its end (see ended()) or after
  // `quiet_ms` without output.
  std::optional<std::string> line(int quiet_ms = 10'000) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (ended_) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Lets it go on where it waits for a line on its standard input
  // (--wait-after-placed). One that ended needs none: the write fails
  // (SIGPIPE is ignored for that).
  void go_on() { (void)!::write(in_, "\n", 1); }
  // Whether its output has ended (it exited, as a rule).
  bool ended() const { return ended_; }
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);  // never -1: that would signal every process
  }
  // Stops it where it is and returns once it has stopped: none of its
  // system calls goes on after that. Whether it stopped.
  bool stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGSTOP);
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    status_ = status;  // it had ended
    pid_ = -1;
    return false;
  }
  int wait() {
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int out_ = -1;
  int in_ = -1;  // its standard input
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace tavro::sync::test
