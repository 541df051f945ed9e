#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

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

// What /proc/self/status says of this process now: its threads and its resident memory.
struct ProcessSize {
  long threads = 0;
  long residentKb = 0;
};

inline ProcessSize ProcessSizeNow() {
  ProcessSize size;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) size.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) size.residentKb = std::stol(line.substr(6));
  }
  return size;
}

// Raises the soft limit of open descriptors to the hard one: the scale runs hold thousands.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace bench
