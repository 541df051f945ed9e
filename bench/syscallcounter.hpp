#pragma once

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// The system calls this process makes, all its threads together, counted by the kernel: its
// raw_syscalls:sys_enter tracepoint (what `perf stat -e raw_syscalls:sys_enter` counts) through
// perf_event_open, one counter for each thread that exists when counting starts, each inherited
// by the threads that thread starts later, so that callers started afterwards count too and
// those that have ended still do. Neither strace (which slows a spinning peer down to where it
// sleeps) nor getrusage (which has no such figure) would do. Where the kernel does not let the
// process count (no tracefs, perf_event_paranoid above 1 without the capability, a container
// that filters perf_event_open), Available() is false and the figures say "n/a".
class SyscallCounter {
 public:
  SyscallCounter() {
    const long tracepoint = TracepointId();
    if (tracepoint < 0) return;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const long tid = std::stol(task.path().filename().string());
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof attr;
      attr.config = static_cast<std::uint64_t>(tracepoint);
      attr.inherit = 1;
      const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0UL);
      if (fd < 0) {
        // A thread that ended since the listing has nothing more to count; anything else means
        // the count would not be whole.
        if (errno == ESRCH) continue;
        Close();
        return;
      }
      fds_.push_back(static_cast<int>(fd));
    }
    if (ec) Close();
  }
  ~SyscallCounter() { Close(); }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool Available() const { return !fds_.empty(); }

  // System calls since the counter was made; 0 where none are counted.
  std::uint64_t Count() const {
    std::uint64_t total = 0;
    for (const int fd : fds_) {
      std::uint64_t value = 0;
      if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) total += value;
    }
    return total;
  }

 private:
  static long TracepointId() {
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream id(std::string(root) + "/events/raw_syscalls/sys_enter/id");
      long value = -1;
      if (id >> value) return value;
    }
    return -1;
  }
  void Close() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::vector<int> fds_;
};

}  // namespace bench
