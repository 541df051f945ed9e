// The server side of bench-calls, started by it as a separate process:
//
//   bench-server vorq ENDPOINT [RUNTIME_DIR]   offers the DATETIME service through the runtime
//   bench-server raw ENDPOINT                  answers raw ping-pong frames (see rawpingpong.hpp)
//
// It prints "ready ENDPOINT" once clients may connect, then takes one command a line on stdin:
//   mark     remember the counters now; answers "ok"
//   mark syscalls
//            the same, and count the system calls of the process from now (SyscallCounter)
//   report   answers "calls C allocs A csw S vcsw V cpu_us U sys N": what happened since the last
//            mark (allocations, context switches, of them voluntary, CPU time and system calls
//            of the whole process, all its threads; N is -1 when the mark did not count them or
//            the system does not let the process count)
//   pin CPU  binds every thread of the process to that CPU; answers "ok"
//   unpin    lets every thread run on any CPU again; answers "ok"
//   size     answers "threads T rss_kb R connections C": the threads of the process, its
//            resident memory, and the connection ends the runtime holds
//   quit     (or end of input) stops serving and exits

#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "countingdummy.hpp"
#include "processusage.hpp"
#include "rawpingpong.hpp"
#include "syscallcounter.hpp"
#include "vorq/backend.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/stats.hpp"

namespace vorq = kov::proglibs::vorq;

namespace {

struct Counters {
  std::uint64_t calls = 0;
  bench::ProcessUsage usage;
};

Counters Now(std::uint64_t calls) {
  return Counters{calls, bench::ProcessUsageNow()};
}

// Binds every thread of this process (the connection threads exist already, so the process-wide
// mask would not reach them) to `cpus`.
void BindThreads(const cpu_set_t& cpus) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    ::sched_setaffinity(tid, sizeof cpus, &cpus);
  }
}

template <typename CallCount>
void Commands(CallCount calls) {
  Counters mark = Now(calls());
  // Only while asked for: the kernel's counting slows every system call of the process a little.
  std::optional<bench::SyscallCounter> syscalls;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "mark" || line == "mark syscalls") {
      syscalls.reset();
      if (line == "mark syscalls") syscalls.emplace();
      // After the counter is made, so that its own allocations are not counted.
      mark = Now(calls());
      std::cout << "ok" << std::endl;
    } else if (line.rfind("pin ", 0) == 0 || line == "unpin") {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      if (line == "unpin") {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &cpus);
      } else {
        CPU_SET(std::stoi(line.substr(4)), &cpus);
      }
      BindThreads(cpus);
      std::cout << "ok" << std::endl;
    } else if (line == "size") {
      const bench::ProcessSize size = bench::ProcessSizeNow();
      std::cout << "threads " << size.threads << " rss_kb " << size.residentKb << " connections "
                << vorq::GetRuntimeStats().connections << std::endl;
    } else if (line == "report") {
      // Taken before anything is formatted, so the report's own allocations do not count.
      const Counters now = Now(calls());
      const long long sys =
          syscalls && syscalls->Available() ? static_cast<long long>(syscalls->Count()) : -1;
      std::cout << "calls " << now.calls - mark.calls << " allocs "
                << now.usage.allocations - mark.usage.allocations << " csw "
                << now.usage.contextSwitches - mark.usage.contextSwitches << " vcsw "
                << now.usage.voluntarySwitches - mark.usage.voluntarySwitches << " cpu_us "
                << now.usage.cpuMicros - mark.usage.cpuMicros << " sys " << sys << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "vorq" && mode != "raw")) {
    std::cerr << "usage: bench-server vorq ENDPOINT [RUNTIME_DIR] | raw ENDPOINT\n";
    return 2;
  }
  const std::string endpoint = argv[2];
  bench::RaiseDescriptorLimit();
  try {
    if (mode == "raw") {
      bench::RawServer server(endpoint);
      std::cout << "ready " << server.Endpoint() << std::endl;
      Commands([&server] { return server.Calls(); });
      return 0;
    }
    vorq::Settings settings = vorq::Settings::FromEnvironment();
    settings.endpoint = endpoint;
    if (argc > 3) settings.runtimeDir = argv[3];
    vorq::SetBackend(vorq::MakeSocketBackend(settings));
    auto instance = std::make_shared<examples::CountingDummy>();
    examples::CountingDummy::Offer(instance);
    std::cout << "ready " << endpoint << std::endl;
    Commands([&instance] { return instance->Calls(); });
    examples::CountingDummy::Withdraw();
    vorq::SetBackend(nullptr);
  } catch (const std::exception& e) {
    std::cerr << "bench-server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
