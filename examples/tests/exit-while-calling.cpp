// A process that ends while calls run through it, for the multi-process tests of exit: the
// runtime is left as it is (service offered, backend installed, connections open, calls in
// flight) and the process ends by returning from main or by std::exit, so that the statics of the
// libraries and of the program are destroyed while the runtime's threads, or the program's, are
// still busy. A clean end is exit code 0 with nothing on standard error: under the sanitizers a
// use of something already destroyed is a report there (and, with halt_on_error, another code).
//
//   exit-while-calling server --endpoint E --end return|exit --after N [--delay-ms D]
//       offers DATETIME at E and ends once it has answered N calls (its clients still calling),
//       each taking D ms: calls that come no quicker than that stay on the server's event loops
//   exit-while-calling client --endpoint E --end return|exit --after N --threads T
//       T threads of its own, a proxy each, call dummyMethod without pause; once they have made
//       N calls between them the program ends while they go on
//
// Prints "ready" once it serves or calls. Exit codes: 0 done, 1 failed, 2 bad usage.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.hpp"
#include "countingdummy.hpp"
#include "datetime/idummy.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"

namespace datetime = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kProgram = "exit-while-calling";

struct Options {
  bool server = false;
  std::string endpoint;
  bool useExit = false;  // std::exit rather than a return from main
  long after = 1000;
  long threads = 4;
  long delayMs = 0;  // how long each call takes in the server
};

// nullopt: go on; otherwise the code to exit with at once.
std::optional<int> Parse(int argc, char** argv, Options& options) {
  std::vector<std::string> role;
  std::string end = "return";
  cli::Parser parser(kProgram, project::kVersion, "server|client [options]");
  parser.Text("endpoint", "E", "where the server serves and the client calls", options.endpoint)
      .Text("end", "return|exit", "return from main (default) or std::exit", end)
      .Number("after", "N",
              "calls answered (server) or made (client) before the end (default 1000)", 1, 1L << 30,
              options.after)
      .Number("threads", "T", "the client's calling threads (default 4)", 1, 64, options.threads)
      .Number("delay-ms", "D", "how long each call takes in the server (default 0)", 0, 1000,
              options.delayMs)
      .Operands(1, 1, role);
  if (const std::optional<int> code = parser.Parse(argc, argv)) return code;
  if ((role[0] != "server" && role[0] != "client") || (end != "return" && end != "exit") ||
      options.endpoint.empty()) {
    return cli::BadUsage(kProgram, "a role (server or client), --endpoint and --end return|exit",
                         std::cerr);
  }
  options.server = role[0] == "server";
  options.useExit = end == "exit";
  return std::nullopt;
}

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int Serve(const Options& options) {
  vorq::Settings settings = vorq::Settings::FromEnvironment();
  settings.endpoint = options.endpoint;
  vorq::SetBackend(vorq::MakeSocketBackend(settings));
  // Held by the registration from here on; this program lets go of it at once, as a server that
  // hands its implementation over would.
  auto instance =
      std::make_shared<examples::CountingDummy>(std::chrono::milliseconds(options.delayMs));
  examples::CountingDummy::Offer(instance);
  Ready();
  while (instance->Calls() < static_cast<std::uint64_t>(options.after)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

int Call(const Options& options) {
  vorq::Settings settings = vorq::Settings::FromEnvironment();
  settings.endpoint = options.endpoint;
  vorq::SetBackend(vorq::MakeSocketBackend(settings));
  // Shared with the threads, which outlive main: never destroyed.
  static auto* const calls = new std::atomic<long>(0);
  std::vector<std::shared_ptr<datetime::IDummy>> proxies;
  for (long i = 0; i < options.threads; ++i) proxies.push_back(datetime::IDummy::Connect());
  for (auto& proxy : proxies) {
    std::thread([proxy = std::move(proxy)] {
      try {
        for (;;) {
          proxy->dummyMethod();
          calls->fetch_add(1);
        }
      } catch (const std::exception&) {
        // The server went, or the runtime is being taken down under the call: either way the
        // thread is done.
      }
    }).detach();
  }
  Ready();
  while (calls->load() < options.after) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> code = Parse(argc, argv, options)) return *code;
  int code = 1;
  try {
    code = options.server ? Serve(options) : Call(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
  if (options.useExit) std::exit(code);
  return code;
}
