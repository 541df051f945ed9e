// Offers the DATETIME service: counts the calls of dummyMethod, logs clients as they come and go,
// and on SIGINT or SIGTERM withdraws the service, prints the totals and exits.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "countingdummy.hpp"
#include "datetime/module.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/events.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/stats.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kProgram = "datetime-server";

struct Options {
  std::string endpoint;
  long delayMs = 0;
};

void Usage(std::ostream& out) {
  out << "usage: " << kProgram << " [--endpoint unix:PATH|tcp:HOST:PORT] [--delay-ms N]\n"
      << "  --endpoint E   serve at E instead of the per-user default location\n"
      << "  --delay-ms N   make every call take N milliseconds (default 0)\n"
      << "  --version      print the version and exit\n"
      << "Stops on SIGINT or SIGTERM and prints the totals.\n";
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << kProgram << " " << project::kVersion << "\n";
      std::exit(0);
    } else if (arg == "--endpoint" && hasValue) {
      options.endpoint = argv[++i];
    } else if (arg == "--delay-ms" && hasValue) {
      char* end = nullptr;
      options.delayMs = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || options.delayMs < 0 || options.delayMs > 60000) {
        std::cerr << kProgram << ": --delay-ms wants a number from 0 to 60000\n";
        return false;
      }
    } else {
      std::cerr << kProgram << ": unknown or incomplete option " << arg << "\n";
      Usage(std::cerr);
      return false;
    }
  }
  return true;
}

std::mutex gOutputMutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::cout << kProgram << ": " << line << std::endl;
}

std::string StatsText() {
  const vorq::RuntimeStats stats = vorq::GetRuntimeStats();
  return "connections " + std::to_string(stats.connections) + ", stubs " +
         std::to_string(stats.stubs) + ", proxies " + std::to_string(stats.proxies);
}

#ifdef _WIN32
volatile std::sig_atomic_t gStop = 0;
extern "C" void OnSignal(int) {
  gStop = 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;

#ifndef _WIN32
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // reach sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif

  std::atomic<long> clients{0};
  vorq::SetEventSink([&clients](const vorq::ConnectionEvent& event) {
    using Kind = vorq::ConnectionEvent::Kind;
    if (event.kind == Kind::ClientConnected) {
      ++clients;
      Say("client connected: " + event.peer + " (" + StatsText() + ")");
    } else if (event.kind == Kind::ClientDisconnected) {
      Say("client left: " + event.peer + " (" + StatsText() + ")");
    }
  });

  auto instance =
      std::make_shared<examples::CountingDummy>(std::chrono::milliseconds(options.delayMs));
  try {
    vorq::Settings settings = vorq::Settings::FromEnvironment();
    if (!options.endpoint.empty()) settings.endpoint = options.endpoint;
    vorq::SetBackend(vorq::MakeSocketBackend(settings));
    examples::CountingDummy::Offer(instance);
    Say("serving DATETIME at " +
        (settings.endpoint.empty() ? std::string("the default location") : settings.endpoint) +
        " (pid " +
        std::to_string(
#ifdef _WIN32
            0
#else
            ::getpid()
#endif
            ) +
        ")");
  } catch (const vorq::Error& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }

#ifndef _WIN32
  int signal = 0;
  sigwait(&stopSignals, &signal);
  Say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
#else
  while (gStop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Say("stopping");
#endif

  examples::CountingDummy::Withdraw();
  Say("totals: " + std::to_string(instance->Calls()) + " calls from " +
      std::to_string(clients.load()) + " clients (" + StatsText() + ")");
  vorq::SetEventSink(nullptr);
  return 0;
}
