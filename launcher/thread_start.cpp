// Every thread of the launcher's process, the libraries' threads too (GLib's,
// WebKit's, libcurl's), gets an alternate stack for the crash hook's signal
// handler before it runs anything: a thread whose stack overflows can only
// have its crash logged from another stack. The program's own pthread_create
// comes before the C library's, which it calls with a start of its own.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

#include "launcher/core/log.h"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* with_signal_stack(void* start) {
  const Start s = *static_cast<Start*>(start);
  std::free(start);
  tavro::core::ensure_signal_stack();
  return s.routine(s.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // The C allocator's, which the new thread frees whatever operator new
  // the program has.
  auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
  if (!start) return real(thread, attr, routine, arg);
  *start = Start{routine, arg};
  int made = real(thread, attr, with_signal_stack, start);
  if (made != 0) std::free(start);
  return made;
}
