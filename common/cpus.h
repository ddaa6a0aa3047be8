// The processors this process may run on.
#ifndef TAVRO_COMMON_CPUS_H_
#define TAVRO_COMMON_CPUS_H_

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tavro {

// CPUs this process may run on: fewer than the machine's when it is pinned (taskset, a
// container's CPU set), which std::thread::hardware_concurrency() does not see. At least 1.
inline unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tavro

#endif  // TAVRO_COMMON_CPUS_H_
