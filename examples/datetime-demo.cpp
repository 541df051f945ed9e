// Runs the whole thing once: starts datetime-server as a child process on a private endpoint,
// waits until it answers, runs datetime-client against it, stops the server with SIGTERM (on
// Windows a Ctrl-C, which it takes the same way) and says what happened. The two programs are
// looked for beside this one.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.hpp"
#include "datetime/module.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace datetime = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "datetime-demo";
// How long the server may take to stop once asked.
constexpr std::chrono::seconds kStopTimeout{10};

std::string Sibling(const char* argv0, const std::string& name) {
  std::string self = argv0;
#ifndef _WIN32
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<std::size_t>(n));
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
#else
  const auto slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "\\" + name +
         ".exe";
#endif
}

// Connects once, the way a client would, to learn whether the server is up yet.
bool Reachable(const std::string& endpoint) {
  vorq::Settings settings = vorq::Settings::FromEnvironment();
  settings.endpoint = endpoint;
  auto previous = vorq::SetBackend(vorq::MakeSocketBackend(settings));
  bool ok = false;
  try {
    ok = datetime::IDummy::Connect() != nullptr;
  } catch (const vorq::Error&) {
  }
  vorq::SetBackend(previous);
  return ok;
}

#ifndef _WIN32
std::string PrivateEndpoint(std::string& dir) {
  std::string pattern = (std::filesystem::temp_directory_path() / "datetime-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  dir = pattern;
  return "unix:" + dir + "/datetime.sock";
}
void RemoveDir(const std::string& dir) {
  if (!dir.empty()) ::rmdir(dir.c_str());
}
#else
std::string PrivateEndpoint(std::string&) {
  return "tcp:127.0.0.1:0";
}
void RemoveDir(const std::string&) {}
#endif

// An exit code as a shell reports it: 128 + N for a program ended by signal N.
int ShellCode(int code) {
  return code < 0 ? 128 - code : code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string calls = "10000";
  std::string threads = "4";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: " << kProgram << " [--calls N] [--threads T] [--version]\n"
                << "Starts datetime-server, runs datetime-client against it, stops the server.\n";
      return 0;
    } else if (arg == "--version") {
      std::cout << kProgram << " " << project::kVersion << "\n";
      return 0;
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = argv[++i];
    } else {
      std::cerr << kProgram << ": unknown option " << arg << "\n";
      return 2;
    }
  }

  std::string dir;
  const std::string endpoint = PrivateEndpoint(dir);
  if (endpoint.empty()) {
    std::cerr << kProgram << ": cannot make a private directory for the endpoint\n";
    return 1;
  }
  std::cout << kProgram << ": starting datetime-server at " << endpoint << std::endl;
  try {
    examples::ChildProcess server({Sibling(argv[0], "datetime-server"), "--endpoint", endpoint});

    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      up = Reachable(endpoint);
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) {
      std::cerr << kProgram << ": the server did not become reachable within 5 s\n";
      server.Terminate();
      server.Wait(kStopTimeout);
      RemoveDir(dir);
      return 1;
    }
    std::cout << kProgram << ": server is up; running datetime-client (" << calls << " calls, "
              << threads << " threads)" << std::endl;
    examples::ChildProcess client({Sibling(argv[0], "datetime-client"), "--endpoint", endpoint,
                                   "--calls", calls, "--threads", threads});
    const int clientCode = ShellCode(client.Wait());
    std::cout << kProgram << ": client exited with " << clientCode << "; stopping the server"
              << std::endl;
    server.Terminate();
    // A server that does not stop in time is killed, and counts as a failure.
    const int serverCode = ShellCode(server.Wait(kStopTimeout).value_or(1));
    RemoveDir(dir);
    std::cout << kProgram << ": server exited with " << serverCode << "; "
              << (clientCode == 0 && serverCode == 0 ? "all went well" : "something went wrong")
              << std::endl;
    return clientCode == 0 && serverCode == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    RemoveDir(dir);
    return 1;
  }
}
