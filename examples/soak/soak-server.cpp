// The server of the soak run: offers the DATETIME service over the socket transport, counts
// every call of dummyMethod, and reports what the runtime holds on one line of standard output:
//
//   stats calls=C accepted=A connections=N stubs=S proxies=P rss_kb=R   on SIGUSR1
//   final calls=C accepted=A connections=N stubs=S proxies=P rss_kb=R   on SIGTERM or SIGINT,
//                                                                        then exits 0
//
// calls: dummyMethod calls answered; accepted: client connections accepted so far; connections,
// stubs, proxies: what the runtime holds right now; rss_kb: resident memory.
//
// It prints "ready pid=PID" once the service is offered. Where it serves comes from the
// runtime's environment settings (VORQ_ENDPOINT, VORQ_RUNTIME_DIR).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "countingdummy.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/events.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/stats.hpp"

namespace vorq = kov::proglibs::vorq;

namespace {

// Resident set size in KiB: the second field of /proc/self/statm, in pages.
long long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0;
  long long resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::atomic<long long> gAccepted{0};

void Report(const char* kind, const examples::CountingDummy& instance) {
  const vorq::RuntimeStats stats = vorq::GetRuntimeStats();
  std::printf("%s calls=%llu accepted=%lld connections=%lld stubs=%lld proxies=%lld rss_kb=%lld\n",
              kind, static_cast<unsigned long long>(instance.Calls()), gAccepted.load(),
              stats.connections, stats.stubs, stats.proxies, ResidentKiB());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  vorq::SetEventSink([](const vorq::ConnectionEvent& event) {
    if (event.kind == vorq::ConnectionEvent::Kind::ClientConnected) ++gAccepted;
  });
  auto instance = std::make_shared<examples::CountingDummy>();
  try {
    // Made now, after the environment is final, rather than when the library was loaded.
    vorq::SetBackend(vorq::MakeSocketBackend(vorq::Settings::FromEnvironment()));
    examples::CountingDummy::Offer(instance);
  } catch (const vorq::Error& e) {
    std::fprintf(stderr, "soak-server: %s\n", e.what());
    return 1;
  }
  std::printf("ready pid=%ld\n", static_cast<long>(::getpid()));
  std::fflush(stdout);

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGUSR1) {
      Report("stats", *instance);
      continue;
    }
    break;
  }
  examples::CountingDummy::Withdraw();
  Report("final", *instance);
  // The backend goes before the process ends, with its threads joined, so that the leak check
  // at exit sees a runtime that has let go of everything.
  vorq::SetBackend(nullptr);
  vorq::SetEventSink(nullptr);
  return 0;
}
