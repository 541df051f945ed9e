// bench-client-memory: what one idle client connection costs its process. Opens N connections
// (default 10000) over Unix sockets to servers in child processes and prints how much the
// client's heap in use and resident set grew, in all and per connection. Each connection has a
// connector of its own, as a module's proxy has. The servers take 4000 connections each: they
// keep a thread per connection, and a process may map only so many thread stacks.
//
//   bench-client-memory [N]

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cli.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/connector.hpp"
#include "vorq/objects.hpp"
#include "vorq/socketbackend.hpp"

namespace {

using namespace kov::proglibs::vorq;

constexpr int kPerServer = 4000;

class BenchConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
};

class NullStub final : public IStub {
 public:
  int GetObjectId() override { return 0; }
  void* GetInstancePointer() override { return nullptr; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> /*request*/,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    return handler->Allocate(0);
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int /*count*/) override { return 1; }
  bool LogCall(std::uint32_t /*call*/) override { return true; }
};

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long value = 0;
      in >> value;
      return value;
    }
  }
  return 0;
}

// Serves "BENCH" at `endpoint` until killed; tells the parent through `ready` once it listens.
[[noreturn]] void Serve(Settings settings, int ready) {
  SetBackend(MakeSocketBackend(std::move(settings)));
  auto server = std::make_shared<BenchConnector>();
  server->RegisterServerImpl("BENCH", false, "Null", nullptr,
                             [](void*, int, const std::shared_ptr<ConnectionHandler>&) {
                               return std::make_shared<NullStub>();
                             },
                             {"bench"});
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) std::_Exit(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> operands;
  cli::Parser parser("bench-client-memory", project::kVersion, "[N]");
  parser.Operands(0, 1, operands)
      .Epilogue("Measures the heap and resident memory of N idle client connections (10000).\n");
  if (const std::optional<int> code = parser.Parse(argc, argv)) return *code;
  const std::optional<long> count =
      operands.empty() ? 10000L : cli::ParseNumber(operands.front(), 1, 1000000);
  if (!count)
    return cli::BadUsage(parser.Program(), "N is not a number from 1 to 1000000", std::cerr);
  const int n = static_cast<int>(*count);
  const rlim_t files = static_cast<rlim_t>(n) + 256;
  const rlimit limit{files, files};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "bench-client-memory: cannot allow %d open files\n", n + 256);
    return 1;
  }
  char pattern[] = "/tmp/vorq-memory-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;

  Settings settings;
  settings.runtimeDir = dir + "/run";
  settings.maxConnections = kPerServer + 16;
  std::vector<pid_t> servers;
  std::vector<std::string> endpoints;
  for (int i = 0; i * kPerServer < n; ++i) {
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    settings.endpoint = "unix:" + dir + "/s" + std::to_string(i) + ".sock";
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) Serve(settings, ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) return 1;
    ::close(ready[0]);
    ::close(ready[1]);
    servers.push_back(pid);
    endpoints.push_back(settings.endpoint);
  }

  SetBackend(MakeSocketBackend(settings));
  {
    // The first connection pays what is made once (the socket context, the tables); it is not
    // counted.
    auto first = std::make_shared<BenchConnector>();
    auto firstConnection = first->ConnectImpl("BENCH", endpoints[0], {"bench"});
    std::vector<std::shared_ptr<BenchConnector>> owners;
    std::vector<std::shared_ptr<ConnectionHandler>> connections;
    owners.reserve(static_cast<std::size_t>(n));
    connections.reserve(static_cast<std::size_t>(n));
    ::malloc_trim(0);
    const long residentBefore = ResidentKiB();
    const std::size_t heapBefore = ::mallinfo2().uordblks;
    for (int i = 0; i < n; ++i) {
      owners.push_back(std::make_shared<BenchConnector>());
      connections.push_back(owners.back()->ConnectImpl(
          "BENCH", endpoints[static_cast<std::size_t>(i / kPerServer)], {"bench"}));
    }
    const double heap = static_cast<double>(::mallinfo2().uordblks - heapBefore);
    const double resident = static_cast<double>(ResidentKiB() - residentBefore) * 1024.0;
    std::printf(
        "%d idle client connections: heap in use +%.0f KiB (%.0f B each), "
        "resident +%.0f KiB (%.0f B each)\n",
        n, heap / 1024.0, heap / n, resident / 1024.0, resident / n);
  }
  for (const pid_t pid : servers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
