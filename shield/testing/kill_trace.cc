// Test support, preloaded into tavro-shield (LD_PRELOAD): records each kill()
// the program makes as one line "<monotonic seconds> <pid> <signal>" in the
// file named by TAVRO_TEST_KILL_TRACE, then makes the call. The overlay's
// only kill() is its probe of the watched process, so the trace shows when
// each tick ran and what it probed.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern "C" int kill(pid_t pid, int sig) {
  using Kill = int (*)(pid_t, int);
  static const Kill real = reinterpret_cast<Kill>(dlsym(RTLD_NEXT, "kill"));
  if (const char* path = getenv("TAVRO_TEST_KILL_TRACE")) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      char line[80];
      const int n = snprintf(line, sizeof line, "%lld.%09ld %d %d\n",
                             static_cast<long long>(now.tv_sec), now.tv_nsec, pid, sig);
      if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
      close(fd);
    }
  }
  return real(pid, sig);  // its errno is the one the caller sees
}
