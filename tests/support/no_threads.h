// The system's limit on threads, reached at will. Linking no_threads.cpp
// replaces pthread_create for the whole program, so only a test program made
// to fail thread creation links it.
#pragma once

namespace tavro::test {

// While one lives, every thread the process tries to make fails to start with
// EAGAIN, as at the system's limit on threads or processes: std::thread
// throws std::system_error, pthread_create answers EAGAIN. Threads already
// running go on.
class NoThreads {
 public:
  NoThreads();
  ~NoThreads();
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;

  // How many thread starts were refused while it lived.
  int refused() const;

 private:
  int refused_before_;
};

}  // namespace tavro::test
