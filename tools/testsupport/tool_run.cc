#include "tools/testsupport/tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/cpus.h"
#include "tools/testsupport/process.h"

namespace tavro::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The high-water mark of resident memory of a running process, in KiB; 0 once gone.
// (getrusage's maximum of a spawned child would also count this program's own pages.)
long vm_hwm_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace

unsigned print_cores_and_load() {
  const unsigned cores = tavro::usable_cpus();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("cores: %u; load average %.1f (other work on the machine lowers the ratios)\n",
              cores, load[0]);
  return cores;
}

ToolRun run_and_count_output(const std::vector<std::string>& argv_in,
                             const std::vector<std::string>& env, uint64_t record_bytes) {
  ToolRun result;
  int out[2];
  // Close-on-exec, so that runs started at once from several threads do not hand
  // each other's pipes to their children (a reader would then wait for the wrong exit).
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  // The pipe as a host hands it over, at the system's default size: growing it is the
  // tool's own business. This end reads in large pieces, as a host does.
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<std::string> argv_strings = argv_in;
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return result;
  }
  std::vector<char> buffer(1 << 20);
  auto polled = Clock::now();
  for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) != 0;) {
    if (n > 0) {
      if (result.bytes < record_bytes && result.bytes + static_cast<uint64_t>(n) >= record_bytes)
        result.first_record_seconds = seconds_since(start);
      result.bytes += static_cast<uint64_t>(n);
    }
    if (seconds_since(polled) > 0.02) {
      result.peak_kib = std::max(result.peak_kib, vm_hwm_kib(pid));
      polled = Clock::now();
    }
  }
  close(out[0]);
  int wstatus = 0;
  struct rusage usage {};
  wait4(pid, &wstatus, 0, &usage);
  result.seconds = seconds_since(start);
  result.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace tavro::testsupport
