// Timing a tool for benchmarks: a run with its output read and counted as the host
// would read it, its peak memory, and the cores this process may use.
#ifndef TOOLS_TESTSUPPORT_TOOL_RUN_H_
#define TOOLS_TESTSUPPORT_TOOL_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::testsupport {

// Prints "cores: N; load average L (...)" on stdout, the figures a benchmark's
// ratios depend on, and returns the usable cores.
unsigned print_cores_and_load();

struct ToolRun {
  int status = -1;       // exit status, -1 when it could not run or was killed
  uint64_t bytes = 0;    // read from its standard output
  double seconds = 0;    // from start to exit
  double first_record_seconds = 0;  // from start until a first record had been read
  double cpu_seconds = 0;  // user and system time of all its threads
  long peak_kib = 0;     // its own high-water mark of resident memory (VmHWM)

  // For a run of `frames` records: the rate of those after the first, from the first's
  // arrival to exit, what a host sees while frames stream (without the run's start).
  double streaming_fps(uint64_t frames) const {
    return frames > 1 ? (frames - 1) / (seconds - first_record_seconds) : frames / seconds;
  }
};

// Runs `argv` (argv[0] a path) with stdin and stderr inherited, every TAVRO_
// variable of this process removed and `env` ("NAME=VALUE") added; reads and drops
// its output in 1 MiB reads from a pipe of the system's default size. A first
// record is `record_bytes` bytes of output. Safe to call from several threads at once.
ToolRun run_and_count_output(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, uint64_t record_bytes = 1);

}  // namespace tavro::testsupport

#endif  // TOOLS_TESTSUPPORT_TOOL_RUN_H_
