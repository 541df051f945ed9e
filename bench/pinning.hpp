#pragma once

#include <sched.h>
#include <sys/types.h>

namespace bench {

// Binds the process (or thread) `pid`, 0 for the calling thread, to `cpu`, or to every CPU for
// -1. False when the system refuses.
inline bool BindToCpu(pid_t pid, int cpu) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (cpu < 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &cpus);
  } else {
    CPU_SET(cpu, &cpus);
  }
  return ::sched_setaffinity(pid, sizeof cpus, &cpus) == 0;
}

}  // namespace bench
