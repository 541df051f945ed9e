// Offers the DATETIME service: says where it listens, counts the calls of dummyMethod, logs clients
// as they come and go, and on SIGINT or SIGTERM withdraws the service, closes the connections left,
// prints the totals and exits.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli.hpp"
#include "countingdummy.hpp"
#include "datetime/module.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/events.hpp"
#include "vorq/lifetime.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/stats.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kProgram = "datetime-server";

struct Options {
  std::string endpoint;
  long delayMs = 0;
};

// nullopt: go on; otherwise the code to exit with at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  cli::Parser parser(kProgram, project::kVersion);
  examples::AddEndpointOption(parser,
                              std::string("serve at E (") + examples::kEndpointForms +
                                  ") instead of the per-user default\nlocation"
#ifndef _WIN32
                                  " (a Unix socket)"
#endif
                                  "; with tcp:HOST:0 the system picks the port",
                              options.endpoint);
  parser
      .Number("delay-ms", "N", "make every call take N milliseconds, 0 to 60000 (default 0)", 0,
              60000, options.delayMs)
      .Epilogue(
          "Prints where it listens (the port it got, too) and the clients as they come and go.\n"
          "Stops on SIGINT or SIGTERM (Ctrl-C): takes no more clients, closes the connections\n"
          "left once their running calls are done, prints the totals and exits.\n");
  return parser.Parse(argc, argv);
}

long ProcessId() {
#ifdef _WIN32
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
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

// What the service's events tell: where it listens, and its clients. Guarded by gOutputMutex. A
// connection that fails before it is established (a hello the service cannot serve) is reported
// closed without having been reported connected: only the peers announced count as clients, and
// only they are said to leave.
class ClientLog {
 public:
  void OnEvent(const vorq::ConnectionEvent& event) {
    using Kind = vorq::ConnectionEvent::Kind;
    if (event.kind == Kind::ServiceStarted) {
      std::lock_guard<std::mutex> lock(gOutputMutex);
      listening_ = event.endpoint;
    } else if (event.kind == Kind::ClientConnected) {
      {
        std::lock_guard<std::mutex> lock(gOutputMutex);
        ++clients_;
        ++connected_[event.peer];
      }
      Say("client connected: " + event.peer + " (" + StatsText() + ")");
    } else if (event.kind == Kind::ClientDisconnected) {
      {
        std::lock_guard<std::mutex> lock(gOutputMutex);
        const auto it = connected_.find(event.peer);
        if (it == connected_.end()) return;
        if (--it->second == 0) connected_.erase(it);
      }
      Say("client left: " + event.peer + " (" + StatsText() + ")");
    }
  }

  std::string Listening() const {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    return listening_;
  }

  // The clients' connections still open.
  long Open() const {
    long open = 0;
    std::lock_guard<std::mutex> lock(gOutputMutex);
    for (const auto& entry : connected_) open += entry.second;
    return open;
  }

  // Every client announced so far.
  long Announced() const {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    return clients_;
  }

 private:
  long clients_ = 0;
  std::map<std::string, long> connected_;  // peer -> its connections open
  std::string listening_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> code = ParseOptions(argc, argv, options)) return *code;

#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif

  ClientLog clients;
  vorq::SetEventSink([&clients](const vorq::ConnectionEvent& event) { clients.OnEvent(event); });

  auto instance =
      std::make_shared<examples::CountingDummy>(std::chrono::milliseconds(options.delayMs));
  try {
    vorq::Settings settings = vorq::Settings::FromEnvironment();
    // The command line names the place of the one service this program knows, before any setting.
    if (!options.endpoint.empty()) settings.serviceEndpoints["DATETIME"] = options.endpoint;
    vorq::SetBackend(vorq::MakeSocketBackend(settings));
    examples::CountingDummy::Offer(instance);
  } catch (const vorq::Error& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
  const std::string where = clients.Listening();
  // Until SIGINT or SIGTERM (Ctrl-C); then no new clients, and the connections left are closed
  // once their running calls are done.
  vorq::ServeHooks hooks;
  hooks.ready = [&where] {
    Say("serving DATETIME, listening at " + where + " (pid " + std::to_string(ProcessId()) + ")");
  };
  hooks.stopping = [&clients](const vorq::StopRequest& request) {
    const long open = clients.Open();
    Say("stopping on " + request.what +
        (open > 0
             ? "; closing " + std::to_string(open) + " client connection" + (open == 1 ? "" : "s")
             : std::string()));
  };
  try {
    vorq::ServeUntilStopped(hooks);
  } catch (const vorq::Error& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }

  // Every call a client saw answered has been counted: the totals are final.
  examples::CountingDummy::Withdraw();
  vorq::SetBackend(nullptr).reset();
  const long totalClients = clients.Announced();
  Say("totals: " + std::to_string(instance->Calls()) + " calls from " +
      std::to_string(totalClients) + (totalClients == 1 ? " client (" : " clients (") +
      StatsText() + ")");
  vorq::SetEventSink(nullptr);
  return 0;
}
