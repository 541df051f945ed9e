#pragma once

#include <sys/resource.h>

#include <cstdint>

#include "allocationcounter.hpp"

namespace bench {

// What this process has spent so far: allocations, context switches and CPU time (user and
// system: an IPC call spends most of its time in the kernel).
struct ProcessUsage {
  std::uint64_t allocations = 0;
  long contextSwitches = 0;
  long voluntarySwitches = 0;
  double cpuMicros = 0;
};

inline ProcessUsage ProcessUsageNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  ProcessUsage u;
  u.allocations = AllocationCount();
  u.contextSwitches = usage.ru_nvcsw + usage.ru_nivcsw;
  u.voluntarySwitches = usage.ru_nvcsw;
  u.cpuMicros = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return u;
}

}  // namespace bench
