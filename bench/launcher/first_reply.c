/* Preloaded into the program under test: notes the moment its first
 * answer to a page command goes out (the real libwebkit2gtk call follows
 * unchanged). The time, CLOCK_REALTIME in nanoseconds, goes to the file
 * named by TAVRO_BENCH_REPLY_FILE, once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef void (*return_value_fn)(void* reply, void* value);

/* The program's own children (WebKit's processes) are not measured. */
__attribute__((constructor)) static void keep_to_this_process(void) { unsetenv("LD_PRELOAD"); }

void webkit_script_message_reply_return_value(void* reply, void* value) {
  static int noted = 0;
  if (!noted) {
    noted = 1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* file = getenv("TAVRO_BENCH_REPLY_FILE");
    if (file) {
      int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        char line[64];
        int n = snprintf(line, sizeof line, "%lld%09ld\n", (long long)now.tv_sec, now.tv_nsec);
        if (n > 0) (void)!write(fd, line, (size_t)n);
        close(fd);
      }
    }
  }
  static return_value_fn real = NULL;
  if (!real) real = (return_value_fn)dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value");
  real(reply, value);
}
