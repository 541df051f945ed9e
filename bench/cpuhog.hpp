#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace bench {

// Every core busy with another program's work, for as long as the object lives: one process per
// CPU this process may run on, bound to that CPU, at this process's priority, doing nothing but
// spin. That is a machine whose other programs use it fully, where a peer that spins for the
// other end takes a CPU from that end or from the other programs, and waiting costs what the
// scheduler makes of it.
class CpuHog {
 public:
  CpuHog() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      throw std::runtime_error("cannot read the CPUs of this process");
    }
    const pid_t parent = ::getpid();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      const pid_t pid = ::fork();
      if (pid < 0) {
        Stop();
        throw std::runtime_error("cannot start a busy process");
      }
      if (pid == 0) Spin(parent, cpu);
      pids_.push_back(pid);
    }
  }
  ~CpuHog() { Stop(); }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  // The child of a process with threads: only system calls from here on. It holds none of the
  // parent's descriptors (a socket it kept open would hide a closed connection from its peer) and
  // dies with the parent, however that ends.
  [[noreturn]] static void Spin(pid_t parent, int cpu) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::syscall(SYS_close_range, 0U, ~0U, 0U);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
  }

  void Stop() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

  std::vector<pid_t> pids_;
};

}  // namespace bench
