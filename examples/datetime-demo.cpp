// Runs the whole thing once: starts datetime-server as a child process on a private endpoint,
// waits until it says where it listens, runs datetime-client against it there, stops the server
// with SIGTERM (on Windows a Ctrl-C, which it takes the same way) and says what happened. The
// server's lines are passed on as they come; its totals count the client's calls only, since the
// demo itself never connects. The two programs are looked for beside this one.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.hpp"
#include "common/cli.hpp"
#include "projectversion.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "datetime-demo";
// How long the server may take to stop once asked, and to start.
constexpr std::chrono::seconds kStopTimeout{10};
constexpr std::chrono::seconds kStartTimeout{10};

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

// Passes the server's lines on until `deadline` or until one says where it listens; that
// endpoint, or nullopt when the server ended or did not say so in time.
std::optional<std::string> ListeningAt(examples::ChildProcess& server,
                                       examples::ChildProcess::Clock::time_point deadline) {
  const std::string marker = "listening at ";
  while (std::optional<std::string> line = server.NextLine(deadline)) {
    std::cout << *line << std::endl;
    const auto at = line->find(marker);
    if (at == std::string::npos) continue;
    // The endpoint runs to the pid after it: a path may hold spaces.
    const auto begin = at + marker.size();
    const auto end = line->rfind(" (pid ");
    return line->substr(begin,
                        end == std::string::npos || end < begin ? std::string::npos : end - begin);
  }
  return std::nullopt;
}

// Passes on the server's complete lines that have not been passed on yet.
void PassOn(examples::ChildProcess& server, examples::ChildProcess::Clock::time_point deadline) {
  while (std::optional<std::string> line = server.NextLine(deadline)) {
    std::cout << *line << std::endl;
  }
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

// Runs datetime-client against the server at `where` while the server's lines go on being
// passed on; the client's exit code as a shell reports it.
int RunClient(examples::ChildProcess& server, const char* argv0, const std::string& where,
              long calls, long threads) {
  std::atomic<bool> clientDone{false};
  std::thread relay([&] {
    while (!clientDone.load()) {
      PassOn(server, examples::ChildProcess::Clock::now() + 100ms);
    }
  });
  int code = 0;
  try {
    examples::ChildProcess client({Sibling(argv0, "datetime-client"), "--endpoint", where,
                                   "--calls", std::to_string(calls), "--threads",
                                   std::to_string(threads)});
    code = ShellCode(client.Wait());
  } catch (...) {
    clientDone = true;
    relay.join();
    throw;
  }
  clientDone = true;
  relay.join();
  return code;
}

// The demo with the server at `endpoint` (in `dir`, which goes once the server has stopped):
// the program's exit code.
int Demo(const char* argv0, const std::string& endpoint, const std::string& dir, long calls,
         long threads) {
  examples::ChildProcess server(
      {Sibling(argv0, "datetime-server"), "--endpoint", endpoint},
      examples::ChildProcess::Options{{}, examples::ChildProcess::Output::Stdout, false});
  const std::optional<std::string> where =
      ListeningAt(server, examples::ChildProcess::Clock::now() + kStartTimeout);
  if (!where) {
    std::cerr << kProgram << ": the server did not say where it listens within "
              << kStartTimeout.count() << " s\n";
    server.Terminate();
    server.Wait(kStopTimeout);
    RemoveDir(dir);
    return 1;
  }
  std::cout << kProgram << ": server is up; running datetime-client (" << calls << " calls, "
            << threads << " threads)" << std::endl;
  const int clientCode = RunClient(server, argv0, *where, calls, threads);
  std::cout << kProgram << ": client exited with " << clientCode << "; stopping the server"
            << std::endl;
  server.Terminate();
  // A server that does not stop in time is killed, and counts as a failure.
  const int serverCode = ShellCode(server.Wait(kStopTimeout).value_or(1));
  PassOn(server, examples::ChildProcess::Clock::now());
  RemoveDir(dir);
  const bool ok = clientCode == 0 && serverCode == 0;
  std::cout << kProgram << ": server exited with " << serverCode << "; "
            << (ok ? "all went well" : "something went wrong") << std::endl;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 10000;
  long threads = 4;
  cli::Parser parser(kProgram, project::kVersion);
  parser.Number("calls", "N", "calls the client makes (default 10000)", 0, 1000000000L, calls)
      .Number("threads", "T", "the client's calling threads, 1 to 1024 (default 4)", 1, 1024,
              threads)
      .Epilogue(
          "Starts datetime-server on a private endpoint, runs datetime-client against it, stops\n"
          "the server and passes on what both say; the client shows its progress on standard\n"
          "error if that is a terminal.\n");
  if (const std::optional<int> code = parser.Parse(argc, argv)) return *code;

  std::string dir;
  const std::string endpoint = PrivateEndpoint(dir);
  if (endpoint.empty()) {
    std::cerr << kProgram << ": cannot make a private directory for the endpoint\n";
    return 1;
  }
  std::cout << kProgram << ": starting datetime-server at " << endpoint << std::endl;
  try {
    return Demo(argv[0], endpoint, dir, calls, threads);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    RemoveDir(dir);
    return 1;
  }
}
