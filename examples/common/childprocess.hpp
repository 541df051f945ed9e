#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace examples {

// A program started as a process of its own, for the programs and tests that drive the server
// and client programs from outside: the demo, the multi-process tests, the soak run and the
// call benchmark.
//
// On Windows the child gets a console of its own, so that a Ctrl-C can reach it and no other
// process: that is what Terminate sends there, and the programs stop on it as on SIGTERM.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Output {
    Inherit,         // the child writes where this process writes
    Stdout,          // its standard output comes through a pipe, its errors go where ours go
    StdoutAndStderr  // both come through one pipe
  };
  struct Options {
    // NAME=VALUE settings put into the child's environment over this process's own; an empty
    // VALUE removes NAME.
    std::vector<std::string> env;
    Output output = Output::Inherit;
    // Its standard input comes from a pipe that Write fills; otherwise it reads ours.
    bool pipeInput = false;
    // POSIX: the most descriptors it may have open, as its soft and its hard limit, so that it
    // cannot raise it either (it is started through the shell's ulimit); 0: what we have.
    std::size_t openFilesLimit = 0;
  };

  // What Wait returns for a child ended by Kill (on POSIX systems: by SIGKILL).
  static constexpr int kKilled = -9;

  // args[0] is the program; on Windows one named without a directory is the one beside this
  // program. Throws std::runtime_error when the program cannot be started.
  ChildProcess(std::vector<std::string> args, const Options& options);
  explicit ChildProcess(std::vector<std::string> args) : ChildProcess(std::move(args), Options()) {}
  // A child that is still running is killed and collected.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Asks the child to stop: SIGTERM, on Windows a Ctrl-C to its console.
  void Terminate();
  // Ends the child outright: SIGKILL, on Windows TerminateProcess.
  void Kill();
#ifndef _WIN32
  // Sends `signal`; false when the child was collected already (its pid may belong to another
  // process by now) or the signal could not be sent.
  bool Signal(int signal);
  pid_t Pid() const {
    return pid_;
  }
  // For a caller that collected the child itself (waitpid(-1, ...)): the status it got.
  void Collected(int waitStatus);
#endif

  // The exit code, -N for a child ended by signal N (kKilled after Kill), or nullopt when it did
  // not end in time; then it is killed and collected. Piped output is read meanwhile, and what
  // the child wrote before it ended is read in full.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The same without a time limit.
  int Wait();
  // False once the child has ended (it is collected then).
  bool Running();

  // Everything read from the output pipe so far.
  const std::string& Output() const {
    return output_;
  }
  // Reads what the child writes until `deadline`; false when nothing came (or the pipe is closed
  // for good, which OutputEnded tells).
  bool ReadSome(Clock::time_point deadline);
  bool OutputEnded() const {
    return eof_;
  }
  // The next line of output (without its line feed) that no earlier call returned; nullopt when
  // none is complete by `deadline` or the output ended.
  std::optional<std::string> NextLine(Clock::time_point deadline);

  // Writes to the child's input pipe; false when the child no longer reads it.
  bool Write(const std::string& text);
  // Closes the input pipe: the child reads end of input.
  void CloseInput();

 private:
  std::optional<int> WaitUntil(Clock::time_point deadline);
  // True (and the child collected) when it has ended.
  bool CollectIfEnded();
  void KillAndCollect();
  // Records the end of a child that has ended, reads the rest of its output, returns the code.
  int Ended(int code);

#ifdef _WIN32
  // HANDLEs and a DWORD, kept out of this header so that its users choose what of windows.h
  // they include, and in which order (winsock2.h must come first).
  void* process_ = nullptr;
  void* out_ = nullptr;
  void* in_ = nullptr;
  unsigned long pid_ = 0;
  bool killed_ = false;
#else
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
#endif
  bool exited_ = false;
  int code_ = 0;
  bool eof_ = true;  // until there is a pipe to read
  std::string output_;
  std::size_t taken_ = 0;  // how much of output_ NextLine has returned
};

}  // namespace examples
