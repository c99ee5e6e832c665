#include "tests/support/no_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_refusing{0};
std::atomic<int> g_refused{0};
}  // namespace

// The program's own pthread_create comes before the C library's (and a
// sanitizer's), which it calls when threads may be made.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  if (g_refusing.load() > 0) {
    ++g_refused;
    return EAGAIN;
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}

namespace tavro::test {

NoThreads::NoThreads() : refused_before_(g_refused.load()) { ++g_refusing; }
NoThreads::~NoThreads() { --g_refusing; }
int NoThreads::refused() const { return g_refused.load() - refused_before_; }

}  // namespace tavro::test
