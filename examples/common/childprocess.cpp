#include "childprocess.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace examples {
namespace {

using namespace std::chrono_literals;
using Clock = ChildProcess::Clock;

// Once the child has ended, its output is read until it stays quiet this long: a grandchild may
// hold the pipe open, and nothing should wait for that.
constexpr auto kQuietAfterEnd = 200ms;
// How often Wait looks whether the child has ended, reading its output in between.
constexpr auto kWaitSlice = 20ms;

// The NAME of a NAME=VALUE entry. Windows keeps entries such as "=C:=C:\" whose name starts
// with "=", and compares names without regard to case.
std::string NameOf(const std::string& entry) {
  std::string name = entry.substr(0, entry.find('=', 1));
#ifdef _WIN32
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#endif
  return name;
}

// `entries` with each NAME=VALUE of `settings` put in; an empty VALUE removes NAME.
std::vector<std::string> Merged(std::vector<std::string> entries,
                                const std::vector<std::string>& settings) {
  for (const std::string& setting : settings) {
    const std::string name = NameOf(setting);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::string& e) { return NameOf(e) == name; }),
                  entries.end());
    if (setting.size() > name.size() + 1) entries.push_back(setting);
  }
  return entries;
}

#ifdef _WIN32
constexpr UINT kKilledExitCode = 0xDEAD;

HANDLE AsHandle(void* handle) {
  return static_cast<HANDLE>(handle);
}

// Closes the handle it holds when it goes, unless it was released.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  ~OwnedHandle() { Reset(nullptr); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE Get() const { return handle_; }
  // Where a function that makes a handle puts it; the one held before is closed.
  HANDLE* Receive() {
    Reset(nullptr);
    return &handle_;
  }
  void Reset(HANDLE handle) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One argument as the child's C runtime splits its command line again.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and the quote escaped.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

// This process's environment with `settings` put in, as CreateProcess takes it.
std::string EnvironmentBlock(const std::vector<std::string>& settings) {
  std::vector<std::string> entries;
  if (char* block = ::GetEnvironmentStringsA()) {
    for (const char* e = block; *e != '\0'; e += std::strlen(e) + 1) entries.emplace_back(e);
    ::FreeEnvironmentStringsA(block);
  }
  std::string result;
  for (const std::string& e : Merged(std::move(entries), settings)) result += e + '\0';
  return result + '\0';
}

// An inheritable copy of one of this process's standard handles, for a child that shares it.
HANDLE InheritableStdHandle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}
#else
int CodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return -WTERMSIG(waitStatus);
  return -1;
}
static_assert(ChildProcess::kKilled == -SIGKILL, "Wait reports a killed child as -SIGKILL");

// The child's standard input from `in` and its standard output (and error, with
// `stderrToo`) into `out`; a descriptor below 0 leaves that stream as it is.
void RedirectStandardStreams(posix_spawn_file_actions_t& actions, int in, int out, bool stderrToo) {
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (stderrToo) posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  }
}

// This process's environment with `settings` put in.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> current;
  for (char** e = environ; *e != nullptr; ++e) current.emplace_back(*e);
  return Merged(std::move(current), settings);
}
#endif

}  // namespace

#ifdef _WIN32

ChildProcess::ChildProcess(std::vector<std::string> args, const Options& options) {
  if (args.empty()) throw std::invalid_argument("ChildProcess: no program given");
  // All programs of the build share one output directory, and a path of the machine that built
  // them means nothing where they run.
  if (args[0].find_first_of("/\\:") == std::string::npos) {
    char self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    const std::string selfPath(self, n);
    args[0] = selfPath.substr(0, selfPath.find_last_of("/\\") + 1) + args[0];
  }
  std::string command;
  for (const std::string& a : args) command += (command.empty() ? "" : " ") + Quote(a);
  std::string environment = options.env.empty() ? std::string() : EnvironmentBlock(options.env);

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // This process's ends of the pipes, and the handles the child gets (closed here once it has
  // its copies).
  OwnedHandle out;
  OwnedHandle in;
  OwnedHandle childOut;
  OwnedHandle childErr;
  OwnedHandle childIn;
  if (options.output != Output::Inherit) {
    // As roomy as a Linux pipe or more: output is read only while someone waits for something,
    // and a child that blocks on a full pipe stops serving (Windows' default is a few KiB).
    if (!::CreatePipe(out.Receive(), childOut.Receive(), &inheritable, 1 << 20)) {
      throw std::runtime_error("CreatePipe failed");
    }
    ::SetHandleInformation(out.Get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    childOut.Reset(InheritableStdHandle(STD_OUTPUT_HANDLE));
  }
  if (options.output != Output::StdoutAndStderr) {
    childErr.Reset(InheritableStdHandle(STD_ERROR_HANDLE));
  }
  if (options.pipeInput) {
    if (!::CreatePipe(childIn.Receive(), in.Receive(), &inheritable, 0)) {
      throw std::runtime_error("CreatePipe failed");
    }
    ::SetHandleInformation(in.Get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    childIn.Reset(InheritableStdHandle(STD_INPUT_HANDLE));
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = childIn.Get();
  startup.hStdOutput = childOut.Get();
  startup.hStdError = options.output == Output::StdoutAndStderr ? childOut.Get() : childErr.Get();
  PROCESS_INFORMATION info{};
  // A console of its own, so that a Ctrl-C can reach this child and no other process.
  const BOOL started = ::CreateProcessA(
      args[0].c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
      environment.empty() ? nullptr : environment.data(), nullptr, &startup, &info);
  if (!started) {
    throw std::runtime_error("cannot start " + args[0] + ": error " +
                             std::to_string(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  out_ = out.Release();
  in_ = in.Release();
  eof_ = out_ == nullptr;
}

ChildProcess::~ChildProcess() {
  if (!exited_) KillAndCollect();
  ::CloseHandle(AsHandle(process_));
  if (out_ != nullptr) ::CloseHandle(AsHandle(out_));
  if (in_ != nullptr) ::CloseHandle(AsHandle(in_));
}

void ChildProcess::Terminate() {
  if (exited_) return;
  // Ctrl-C, which the programs take as SIGINT: sent from inside the child's console, with this
  // process ignoring it, and this process's own console (if any) given back afterwards.
  const bool hadConsole = ::GetConsoleWindow() != nullptr;
  ::FreeConsole();
  if (::AttachConsole(pid_)) {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    ::FreeConsole();
    // Children inherit the ignoring of Ctrl-C: the next one must still stop on it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
  }
  if (hadConsole) ::AttachConsole(ATTACH_PARENT_PROCESS);
}

void ChildProcess::Kill() {
  if (exited_) return;
  killed_ = ::TerminateProcess(AsHandle(process_), kKilledExitCode) != 0;
}

bool ChildProcess::CollectIfEnded() {
  if (::WaitForSingleObject(AsHandle(process_), 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  ::GetExitCodeProcess(AsHandle(process_), &code);
  Ended(killed_ && code == kKilledExitCode ? kKilled : static_cast<int>(code));
  return true;
}

void ChildProcess::KillAndCollect() {
  ::TerminateProcess(AsHandle(process_), kKilledExitCode);
  ::WaitForSingleObject(AsHandle(process_), INFINITE);
  exited_ = true;
  code_ = kKilled;
}

bool ChildProcess::ReadSome(Clock::time_point deadline) {
  if (eof_) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), kWaitSlice));
    return false;
  }
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(AsHandle(out_), nullptr, 0, nullptr, &available, nullptr)) {
      eof_ = true;  // every writer has closed its end: nothing more will come
      return false;
    }
    if (available > 0) break;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  char buf[4096];
  DWORD n = 0;
  if (!::ReadFile(AsHandle(out_), buf, sizeof buf, &n, nullptr) || n == 0) return false;
  // The programs write text-mode CRLF; readers look for LF.
  for (DWORD i = 0; i < n; ++i) {
    if (buf[i] != '\r') output_ += buf[i];
  }
  return true;
}

bool ChildProcess::Write(const std::string& text) {
  std::size_t done = 0;
  while (in_ != nullptr && done < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(AsHandle(in_), text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                     nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return in_ != nullptr;
}

void ChildProcess::CloseInput() {
  if (in_ != nullptr) ::CloseHandle(AsHandle(in_));
  in_ = nullptr;
}

#else

ChildProcess::ChildProcess(std::vector<std::string> args, const Options& options) {
  if (args.empty()) throw std::invalid_argument("ChildProcess: no program given");
  if (options.openFilesLimit != 0) {
    // The shell sets both limits when given neither -H nor -S, then becomes the program.
    args.insert(args.begin(),
                {"/bin/sh", "-c",
                 "ulimit -n " + std::to_string(options.openFilesLimit) + " && exec \"$0\" \"$@\""});
  }
  // Close-on-exec, so that only the duplicates made for the child reach it, and no later child
  // holds another one's pipe open.
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (options.output != Output::Inherit && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.pipeInput && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  RedirectStandardStreams(actions, inPipe[0], outPipe[1],
                          options.output == Output::StdoutAndStderr);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made here rather than between fork and exec, where only async-signal-safe calls belong.
  std::vector<std::string> environment;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    environment = EnvironmentWith(options.env);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  eof_ = out_ < 0;
}

ChildProcess::~ChildProcess() {
  if (!exited_) KillAndCollect();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::Terminate() {
  Signal(SIGTERM);
}

void ChildProcess::Kill() {
  Signal(SIGKILL);
}

bool ChildProcess::Signal(int signal) {
  return !exited_ && ::kill(pid_, signal) == 0;
}

void ChildProcess::Collected(int waitStatus) {
  exited_ = true;
  code_ = CodeOf(waitStatus);
}

bool ChildProcess::CollectIfEnded() {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  Ended(CodeOf(status));
  return true;
}

void ChildProcess::KillAndCollect() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  exited_ = true;
  code_ = kKilled;
}

bool ChildProcess::ReadSome(Clock::time_point deadline) {
  if (eof_) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), kWaitSlice));
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd pfd{out_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) <= 0) {
    return false;
  }
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;  // every writer has closed its end: nothing more will come
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool ChildProcess::Write(const std::string& text) {
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return in_ >= 0;
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

#endif

std::optional<int> ChildProcess::WaitUntil(Clock::time_point deadline) {
  for (;;) {
    if (exited_ || CollectIfEnded()) return code_;
    if (Clock::now() >= deadline) {
      KillAndCollect();
      return std::nullopt;
    }
    ReadSome(std::min(deadline, Clock::now() + kWaitSlice));
  }
}

bool ChildProcess::Running() {
  return !(exited_ || CollectIfEnded());
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  return WaitUntil(Clock::now() + timeout);
}

int ChildProcess::Wait() {
  return *WaitUntil(Clock::time_point::max());
}

int ChildProcess::Ended(int code) {
  exited_ = true;
  code_ = code;
  while (!eof_ && ReadSome(Clock::now() + kQuietAfterEnd)) {
  }
  return code;
}

std::optional<std::string> ChildProcess::NextLine(Clock::time_point deadline) {
  for (;;) {
    const auto newline = output_.find('\n', taken_);
    if (newline != std::string::npos) {
      std::string line = output_.substr(taken_, newline - taken_);
      taken_ = newline + 1;
      return line;
    }
    if (!ReadSome(deadline) && (eof_ || Clock::now() >= deadline)) return std::nullopt;
  }
}

}  // namespace examples
