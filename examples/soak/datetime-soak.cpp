// The soak run: starts soak-server, then for a given time keeps a crowd of client processes
// busy against it. Each client connects (the connect reply hands it a reference to the server's
// object) and calls from several threads at once on that one connection, so that several calls
// are in flight on it and one reply can overtake another; now and then a caller opens a second
// connection with a proxy of its own and drops it. A client disconnects cleanly, or is killed
// with SIGKILL at a random moment instead, often while several of its calls wait. Some sessions
// close their connection from one thread (shut its socket down) while the other threads are in
// calls: each of those must end with ConnectionError, neither hanging nor crashing. At the end
// it checks, from the server's own report, that
//
//   - the server holds no connection and no stub any more,
//   - its resident memory did not grow, between the end of the warm-up and the end of the run,
//     by more than a fixed bound plus an allowance per connection accepted in that time. The
//     allowance is for the sanitizer's own bookkeeping of every thread that ever ran (each
//     connection has a thread of its own): about 0.2 KiB per thread under the address
//     sanitizer once its quarantine is full, nothing in a plain build, where the server's
//     memory stays flat.
//   - no call was lost or made up: every call a client saw succeed was counted by the server,
//     and the server counted nothing else but calls that were started and never seen to return.
//     Those are the calls in flight when a client was killed (at most one per calling thread:
//     the server may have run it, or it may have died between a call returning and its count)
//     and the one failed call of each caller on a connection closed under it. So
//     seen <= counted <= seen + in doubt, where a killed client has at most as many in doubt
//     as it has callers, and a client that finished has exactly one per caller of each
//     connection it closed and no other,
//   - every client either finished or was killed as planned (one that hangs is killed when the
//     run's time for finishing is up, and fails it),
//   - the server exits cleanly (under the leak checker, when it is built with it),
//   - and no process of the run, the server or any client, wrote a sanitizer report: with
//     --logs DIR, the standard error of each goes to a file of its own there (server.log,
//     client-PID.log), where the sanitizers write their reports, and every report fails the
//     run, named by the process it came from. (The sanitizers' own log_path is not used: with
//     the address and undefined-behaviour sanitizers in one program, the latter's reports still
//     go to standard error.)
//
// Exits 0 when all of that holds, 1 otherwise. Linux only (fork, /proc).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.hpp"
#include "common/cli.hpp"
#include "datetime/idummy.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"

namespace datetime = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "datetime-soak";
// Roughly how long a client runs when it is left alone; kills are spread over that time.
constexpr int kClientLifeMs = 400;

struct Options {
  long seconds = 60;
  long clients = 8;              // client processes alive at once
  long killPercent = 20;         // share of clients that are killed rather than left to finish
  long callers = 4;              // calling threads of a client on its one connection
  long closePercent = 10;        // share of sessions whose connection is closed under the callers
  long rssGrowthKiB = 16384;     // allowed growth of the server's RSS after the warm-up,
  long rssPerConnection = 1024;  // plus this many bytes per connection accepted meanwhile
  std::string server;            // the soak-server program
  std::string logs;              // a directory for each process's standard error
};

// nullopt: go on; otherwise the code to exit with at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  cli::Parser parser(kProgram, project::kVersion);
  parser.Number("seconds", "N", "length of the run (default 60)", 1, 24L * 3600, options.seconds)
      .Number("clients", "N", "client processes at once (default 8)", 1, 256, options.clients)
      .Number("kill-percent", "N", "share of clients killed with SIGKILL (default 20)", 0, 100,
              options.killPercent)
      .Number("callers", "N",
              "threads of a client calling at once on its one connection (default 4)", 1, 64,
              options.callers)
      .Number("close-percent", "N",
              "share of client sessions that close their connection under their callers "
              "(default 10)",
              0, 100, options.closePercent)
      .Number("rss-growth-kb", "N",
              "allowed growth of the server's RSS after warm-up (default 16384)", 0, 1L << 30,
              options.rssGrowthKiB)
      .Number("rss-per-connection-bytes", "N",
              "plus N bytes per connection accepted meanwhile (default 1024)", 0, 1L << 20,
              options.rssPerConnection)
      .Text("server", "PATH", "the soak-server program (default: beside this program)",
            options.server)
      .Text("logs", "DIR",
            "each process's standard error in a file of its own there; a sanitizer report in any "
            "of them fails the run",
            options.logs);
  if (const std::optional<int> code = parser.Parse(argc, argv)) return code;
  if (options.server.empty()) {
    const std::string self = argv[0];
    const auto slash = self.rfind('/');
    options.server =
        (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/soak-server";
  }
  return std::nullopt;
}

// One per client process, in memory shared with the driver: what the client's calls came to.
// A calling thread counts a call as started just before it makes it and as succeeded once it has
// returned, so a client that dies leaves behind how many of its calls may have reached the server
// without being seen to return: started - succeeded, at most one per calling thread at any time.
// Read by the driver once the client is gone.
struct Slot {
  std::atomic<std::uint64_t> started;
  std::atomic<std::uint64_t> succeeded;
  // Sessions whose connection the client closed under its callers: each ended every calling
  // thread with one failed call, which the server may or may not have run.
  std::atomic<std::uint64_t> closed;
  // The longest any of those took, from the shutdown to the last caller's error, in ms.
  std::atomic<std::uint64_t> slowestCloseMs;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the counts are shared between processes");

class SharedSlots {
 public:
  explicit SharedSlots(std::size_t count) : count_(count) {
    void* memory =
        ::mmap(nullptr, Bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    slots_ = static_cast<Slot*>(memory);
    for (std::size_t i = 0; i < count_; ++i) Clear(slots_[i]);
  }
  ~SharedSlots() { ::munmap(slots_, Bytes()); }
  SharedSlots(const SharedSlots&) = delete;
  SharedSlots& operator=(const SharedSlots&) = delete;
  Slot& operator[](std::size_t i) { return slots_[i]; }

  static void Clear(Slot& slot) {
    slot.started.store(0);
    slot.succeeded.store(0);
    slot.closed.store(0);
    slot.slowestCloseMs.store(0);
  }

 private:
  std::size_t Bytes() const { return count_ * sizeof(Slot); }
  std::size_t count_;
  Slot* slots_ = nullptr;
};

// What every client does, the same for all of them.
struct ClientPlan {
  long callers = 4;        // calling threads on the one connection of a session
  long closePercent = 10;  // share of sessions closed under their callers
  std::string socketPath;  // where the server listens, to find the connection's socket by
};

// How long the callers of a closed connection may take to see it gone.
constexpr auto kCloseNoticedWithin = 30s;

// The descriptors of this process that are Unix sockets connected to `path`.
std::vector<int> SocketsTo(const std::string& path) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
      continue;
    }
    const std::size_t pathBytes = length - offsetof(sockaddr_un, sun_path);
    if (std::string(peer.sun_path, strnlen(peer.sun_path, pathBytes)) == path) {
      found.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  return found;
}

// The first failure of a session's calling threads, for the client's report.
class FirstFailure {
 public:
  void Set(const std::string& what) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (what_.empty()) what_ = what;
  }
  std::string Get() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return what_;
  }

 private:
  std::mutex mutex_;
  std::string what_;
};

// One calling thread of an ordinary session: `calls` calls on the shared proxy, now and then a
// second connection of its own beside it.
void CallAlongside(const std::shared_ptr<datetime::IDummy>& proxy, Slot& slot, long calls,
                   unsigned seed, FirstFailure& failure) {
  std::mt19937 random(seed);
  const auto chance = [&](int perMille) {
    return std::uniform_int_distribution<int>(0, 999)(random) < perMille;
  };
  try {
    for (long call = 0; call < calls; ++call) {
      slot.started.fetch_add(1);
      proxy->dummyMethod();
      slot.succeeded.fetch_add(1);
      if (chance(3)) {
        // A second connection with a proxy of its own, used once and dropped.
        std::shared_ptr<datetime::IDummy> extra = datetime::IDummy::Connect();
        if (!extra) throw std::runtime_error("the connect reply held no usable reference");
        slot.started.fetch_add(1);
        extra->dummyMethod();
        slot.succeeded.fetch_add(1);
      }
      if (chance(10)) {
        // More holders of the same proxy, let go again: no message, no count on the wire.
        std::vector<std::shared_ptr<datetime::IDummy>> holders(3, proxy);
      }
    }
  } catch (const std::exception& e) {
    failure.Set(e.what());
  }
}

// One calling thread of a session whose connection is closed under it: calls until a call fails
// with ConnectionError, which is where every such thread must end up.
void CallUntilClosed(datetime::IDummy& proxy, Slot& slot, std::atomic<long>& ended,
                     FirstFailure& failure) {
  try {
    for (;;) {
      slot.started.fetch_add(1);
      try {
        proxy.dummyMethod();
      } catch (const vorq::ConnectionError&) {
        break;
      }
      slot.succeeded.fetch_add(1);
    }
  } catch (const std::exception& e) {
    failure.Set(std::string("a call on the closed connection failed otherwise: ") + e.what());
  }
  ended.fetch_add(1);
}

// A session whose connection this thread closes (shuts its socket down, as a program that closes
// the descriptor under the runtime would) while the calling threads are busy on it.
void CloseUnderCallers(const std::shared_ptr<datetime::IDummy>& proxy, int socket,
                       const ClientPlan& plan, Slot& slot, std::mt19937& random) {
  FirstFailure failure;
  std::atomic<long> ended{0};
  std::vector<std::thread> callers;
  for (long t = 0; t < plan.callers; ++t) {
    callers.emplace_back(CallUntilClosed, std::ref(*proxy), std::ref(slot), std::ref(ended),
                         std::ref(failure));
  }
  std::this_thread::sleep_for(
      std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
  ::shutdown(socket, SHUT_RDWR);
  const auto closedAt = Clock::now();
  const auto deadline = closedAt + kCloseNoticedWithin;
  while (ended.load() < plan.callers && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (ended.load() < plan.callers) {
    // Joining would wait for ever: this is the failure the driver is to hear of.
    std::fprintf(
        stderr,
        "%s: client %ld: %ld of %ld callers still in a call %lld s after their "
        "connection was closed\n",
        kProgram, static_cast<long>(::getpid()), plan.callers - ended.load(), plan.callers,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(kCloseNoticedWithin).count()));
    std::_Exit(5);
  }
  const auto tookMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closedAt).count());
  slot.slowestCloseMs.store(std::max(slot.slowestCloseMs.load(), tookMs));
  for (std::thread& caller : callers) caller.join();
  const std::string what = failure.Get();
  if (!what.empty()) throw std::runtime_error(what);
  slot.closed.fetch_add(1);
}

// The client's life. It runs in a forked child of the driver, which has not touched the runtime
// before forking, so the child starts with no runtime threads or connections.
int RunClient(Slot& slot, unsigned seed, const ClientPlan& plan) {
  std::mt19937 random(seed);
  try {
    // The backend the library made when it was loaded read the environment before the driver
    // set it up; this one reads it now.
    vorq::SetBackend(vorq::MakeSocketBackend(vorq::Settings::FromEnvironment()));
    const int sessions = std::uniform_int_distribution<int>(1, 3)(random);
    for (int session = 0; session < sessions; ++session) {
      const bool closing = std::uniform_int_distribution<long>(0, 99)(random) < plan.closePercent;
      const std::vector<int> before = closing ? SocketsTo(plan.socketPath) : std::vector<int>();
      std::shared_ptr<datetime::IDummy> proxy = datetime::IDummy::Connect();
      if (!proxy) throw std::runtime_error("the connect reply held no usable reference");
      if (closing) {
        std::vector<int> added = SocketsTo(plan.socketPath);
        added.erase(std::remove_if(added.begin(), added.end(),
                                   [&](int fd) {
                                     return std::find(before.begin(), before.end(), fd) !=
                                            before.end();
                                   }),
                    added.end());
        if (added.size() != 1) {
          throw std::runtime_error("found " + std::to_string(added.size()) +
                                   " sockets for the new connection rather than one");
        }
        CloseUnderCallers(proxy, added.front(), plan, slot, random);
        continue;
      }
      // The calls of the session, shared among its callers.
      const long calls = std::uniform_int_distribution<long>(1, 2000)(random);
      FirstFailure failure;
      std::vector<std::thread> callers;
      for (long t = 0; t < plan.callers; ++t) {
        const long share = calls / plan.callers + (t < calls % plan.callers ? 1 : 0);
        callers.emplace_back(CallAlongside, std::cref(proxy), std::ref(slot), share,
                             static_cast<unsigned>(random()), std::ref(failure));
      }
      for (std::thread& caller : callers) caller.join();
      const std::string what = failure.Get();
      if (!what.empty()) throw std::runtime_error(what);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: client %ld failed after %llu calls: %s\n", kProgram,
                 static_cast<long>(::getpid()),
                 static_cast<unsigned long long>(slot.succeeded.load()), e.what());
    return 3;
  }
  vorq::SetBackend(nullptr);
  return 0;
}

// soak-server, with its standard output on a pipe that the driver reads line by line.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& program)
      : process_({program}, {{}, examples::ChildProcess::Output::Stdout, false}) {}

  // The next line that starts with `prefix`, or nothing when none came before `timeout`.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (auto line = process_.NextLine(deadline)) {
      if (line->compare(0, prefix.size(), prefix) == 0) return line;
    }
    return std::nullopt;
  }

  // Asks for a stats line and parses it.
  std::optional<std::map<std::string, long long>> Stats() {
    if (!process_.Signal(SIGUSR1)) return std::nullopt;
    const auto line = WaitForLine("stats ", 10s);
    if (!line) return std::nullopt;
    return Parse(*line);
  }

  // Stops the server; its final report, and its exit code (-N for signal N), or nothing when it
  // had to be killed.
  std::optional<std::map<std::string, long long>> Stop(std::optional<int>& code) {
    process_.Terminate();
    const auto line = WaitForLine("final ", 30s);
    // Bounded: a server that does not exit within the time is killed.
    code = process_.Wait(60s);
    if (!line) return std::nullopt;
    return Parse(*line);
  }

  bool Alive() { return process_.Running(); }
  pid_t Pid() const { return process_.Pid(); }
  // The server's end was collected by the driver's wait for clients. Its pid may be reused from
  // now on, so it is never signalled again.
  void Exited(int status) { process_.Collected(status); }

 private:
  static std::map<std::string, long long> Parse(const std::string& line) {
    std::map<std::string, long long> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto equals = word.find('=');
      if (equals != std::string::npos) {
        fields[word.substr(0, equals)] = std::atoll(word.c_str() + equals + 1);
      }
    }
    return fields;
  }

  examples::ChildProcess process_;
};

// A fresh private directory for the socket and the runtime's files, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/datetime-soak-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
  }
  ~ScratchDirectory() {
    ::unlink((path_ + "/soak.sock").c_str());
    ::rmdir((path_ + "/run").c_str());
    ::rmdir(path_.c_str());
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Whether a line of a process's standard error is where a sanitizer report begins.
bool StartsSanitizerReport(const std::string& line) {
  return line.find(": runtime error: ") != std::string::npos ||
         line.find("Sanitizer: ") != std::string::npos;
}

// The sanitizer reports in the standard-error files of the run's processes: one failure for each
// file that has any, naming the process by what it was in the run and quoting the report.
std::vector<std::string> SanitizerReports(const std::map<std::string, std::string>& files) {
  std::vector<std::string> failures;
  for (const auto& [path, process] : files) {
    std::ifstream log(path);
    std::string line;
    int quoted = -1;  // lines of the report quoted so far; -1 before it starts
    std::string failure;
    while (std::getline(log, line) && quoted < 16) {
      if (quoted < 0 && !StartsSanitizerReport(line)) continue;
      if (quoted < 0) {
        failure.append("sanitizer report from ").append(process).append(", in ").append(path);
        failure.append(":");
      }
      failure.append("\n    ").append(line);
      ++quoted;
    }
    if (!failure.empty()) failures.push_back(failure);
  }
  return failures;
}

// Points this process's standard error at `path` (made anew); false when it cannot be opened.
bool ErrorsTo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool moved = ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return moved;
}

// The contents of a small file, for a failure's message.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Client {
  std::size_t slot;
  // When the driver kills it, if it is one of those chosen to die.
  std::optional<Clock::time_point> killAt;
  bool killed = false;
  // Killed because it had not finished when the run's time for that was up.
  bool overdue = false;
};

struct Tally {
  long spawned = 0;
  long finished = 0;
  long killed = 0;
  long failed = 0;
  long closedSessions = 0;     // connections closed under their callers
  std::uint64_t reported = 0;  // calls the clients saw succeed
  // Calls started and never seen to return: the server may have run each or not.
  std::uint64_t inDoubt = 0;
  std::uint64_t inDoubtKilled = 0;   // of those, in the clients that were killed
  long killedWithSeveral = 0;        // killed clients with more than one call in flight
  std::uint64_t slowestCloseMs = 0;  // the longest a closed connection's callers took to see it
};

// What the server's memory came to over the run.
struct MemorySamples {
  std::optional<long long> warmRss;  // once the warm-up is over
  long long warmAccepted = 0;        // connections accepted by then
  long long peakRss = 0;
};

using Stats = std::map<std::string, long long>;

// One run: the server, the clients alive, and what they came to.
class SoakRun {
 public:
  SoakRun(const Options& options, const std::string& scratch)
      : options_(options),
        slots_(static_cast<std::size_t>(options.clients) * 2),
        random_(static_cast<unsigned>(::getpid())) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(options.clients) * 2; ++i) {
      freeSlots_.push_back(i);
    }
    plan_.callers = options.callers;
    plan_.closePercent = options.closePercent;
    plan_.socketPath = scratch + "/soak.sock";
  }

  // Starts the server; false when it did not come up.
  bool StartServer() {
    // The server gets its own file from this process, whose standard error it inherits: pointed
    // there while it starts, and back afterwards.
    const int ownErrors = options_.logs.empty() ? -1 : ::dup(STDERR_FILENO);
    if (ownErrors >= 0 && !ErrorsTo(ErrorFile("server.log"))) {
      throw std::runtime_error("cannot write " + ErrorFile("server.log"));
    }
    server_ = std::make_unique<ServerProcess>(options_.server);
    if (ownErrors >= 0) {
      ::dup2(ownErrors, STDERR_FILENO);
      ::close(ownErrors);
      errorFiles_[ErrorFile("server.log")] =
          "the server (soak-server, pid " + std::to_string(server_->Pid()) + ")";
    }
    return server_->WaitForLine("ready ", 30s).has_value();
  }

  // Keeps the clients coming for the length of the run, sampling the server's memory.
  void KeepBusy() {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options_.seconds);
    const auto warmedUp = start + std::chrono::seconds(options_.seconds) / 3;
    auto nextSample = start;
    while (Clock::now() < end) {
      Reap(false);
      if (!server_->Alive()) {
        serverDied_ = true;
        return;
      }
      while (static_cast<long>(live_.size()) < options_.clients && !freeSlots_.empty()) Spawn();
      KillDue();
      if (Clock::now() >= nextSample) {
        nextSample += 1s;
        if (const auto stats = server_->Stats()) {
          memory_.peakRss = std::max(memory_.peakRss, stats->at("rss_kb"));
          if (!memory_.warmRss && Clock::now() >= warmedUp) {
            memory_.warmRss = stats->at("rss_kb");
            memory_.warmAccepted = stats->at("accepted");
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The clients still running finish their work (or die as planned); one that takes too long
  // is killed, and fails the run.
  void FinishClients() {
    const auto finishBy = Clock::now() + 60s;
    while (!live_.empty() && Clock::now() < finishBy) {
      Reap(false);
      KillDue();
      std::this_thread::sleep_for(20ms);
    }
    for (auto& entry : live_) {
      ::kill(entry.first, SIGKILL);
      entry.second.overdue = !entry.second.killed;
      entry.second.killed = true;
    }
    while (!live_.empty()) Reap(true);
  }

  // Stops the server once it has let go of the last connections, and says what failed.
  std::vector<std::string> Finish() {
    // The server notices the last disconnects on its own threads; give it a moment.
    std::optional<Stats> settled;
    for (int i = 0; i < 100 && !serverDied_; ++i) {
      settled = server_->Stats();
      if (!settled) break;
      memory_.peakRss = std::max(memory_.peakRss, settled->at("rss_kb"));
      if (settled->at("connections") == 0 && settled->at("stubs") == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    std::optional<int> code;
    const auto last = server_->Stop(code);

    std::vector<std::string> failures;
    if (serverDied_ || !settled || !last)
      failures.emplace_back("the server died or stopped answering");
    if (tally_.failed != 0) failures.push_back(std::to_string(tally_.failed) + " clients failed");
    if (settled && (settled->at("connections") != 0 || settled->at("stubs") != 0)) {
      failures.push_back("the server still holds " + std::to_string(settled->at("connections")) +
                         " connections and " + std::to_string(settled->at("stubs")) + " stubs");
    }
    const long long counted = last ? last->at("calls") : -1;
    CheckCalls(last.has_value(), counted, failures);
    const long long allowedKiB = CheckMemory(settled, failures);
    if (code != 0) {
      // A sanitizer's report (a leak found at exit, say) is on the server's standard error, or in
      // its log file (named below).
      failures.push_back(!code       ? std::string("the server did not exit in time and was killed")
                         : *code < 0 ? "the server was ended by signal " + std::to_string(-*code)
                                     : "the server exited with status " + std::to_string(*code));
    }
    const std::vector<std::string> reports = SanitizerReports(errorFiles_);
    failures.insert(failures.end(), reports.begin(), reports.end());
    Print(settled, counted, allowedKiB);
    return failures;
  }

 private:
  std::string ErrorFile(const std::string& name) const { return options_.logs + "/" + name; }

  void Spawn() {
    const std::size_t index = freeSlots_.back();
    freeSlots_.pop_back();
    SharedSlots::Clear(slots_[index]);
    Client client{index, std::nullopt};
    if (std::uniform_int_distribution<long>(0, 99)(random_) < options_.killPercent) {
      // Anywhere in its life: starting up, connecting, calling, disconnecting.
      client.killAt = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(
                                         0, kClientLifeMs)(random_));
    }
    const auto seed = static_cast<unsigned>(random_());
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      if (!options_.logs.empty() &&
          !ErrorsTo(ErrorFile("client-" + std::to_string(::getpid()) + ".log"))) {
        std::_Exit(4);
      }
      std::exit(RunClient(slots_[index], seed, plan_));
    }
    live_.emplace(pid, client);
    ++tally_.spawned;
  }

  // Kills those chosen to die whose moment has come.
  void KillDue() {
    for (auto& entry : live_) {
      Client& client = entry.second;
      if (client.killAt && !client.killed && Clock::now() >= *client.killAt) {
        ::kill(entry.first, SIGKILL);
        client.killed = true;
      }
    }
  }

  // Collects clients that have ended (and notices a server that did); `wait` blocks for one.
  void Reap(bool wait) {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, wait ? 0 : WNOHANG);
      if (pid <= 0) return;
      if (pid == server_->Pid()) {
        server_->Exited(status);
        serverDied_ = true;
      } else if (const auto it = live_.find(pid); it != live_.end()) {
        Collect(pid, it->second, status);
        freeSlots_.push_back(it->second.slot);
        live_.erase(it);
      }
      if (wait) return;
    }
  }

  // Takes in what an ended client's calls came to; empty, or why the client failed the run.
  std::string Judge(const Client& client, int status) {
    Slot& slot = slots_[client.slot];
    const std::uint64_t succeeded = slot.succeeded.load();
    const std::uint64_t inDoubt = slot.started.load() - succeeded;
    const std::uint64_t closed = slot.closed.load();
    const auto callers = static_cast<std::uint64_t>(options_.callers);
    // Each connection closed under the callers ended each of them with one failed call.
    const std::uint64_t closedCalls = closed * callers;
    tally_.reported += succeeded;
    tally_.inDoubt += inDoubt;
    tally_.closedSessions += static_cast<long>(closed);
    tally_.slowestCloseMs = std::max(tally_.slowestCloseMs, slot.slowestCloseMs.load());
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (client.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      if (client.overdue) return "did not finish in time and was killed";
      if (inDoubt > closedCalls + callers) {
        return "was killed with " + std::to_string(inDoubt - closedCalls) +
               " calls unanswered, more than it has callers";
      }
      ++tally_.killed;
      tally_.inDoubtKilled += inDoubt;
      if (inDoubt > closedCalls + 1) ++tally_.killedWithSeveral;
      return {};
    }
    if (!exited) return "ended badly (status " + std::to_string(status) + ")";
    if (inDoubt != closedCalls) {
      return "finished with " + std::to_string(inDoubt) + " calls it never saw return";
    }
    ++tally_.finished;
    return {};
  }

  void Collect(pid_t pid, const Client& client, int status) {
    const std::string log = ErrorFile("client-" + std::to_string(pid) + ".log");
    const std::string why = Judge(client, status);
    if (!why.empty()) {
      ++tally_.failed;
      if (!options_.logs.empty()) std::cerr << Contents(log);
      std::cerr << kProgram << ": client " << pid << " " << why << "\n";
    }
    if (options_.logs.empty()) return;
    // Most clients write nothing: their files go, the others stay for the end's look.
    if (std::ifstream(log).peek() == std::ifstream::traits_type::eof()) {
      ::unlink(log.c_str());
    } else {
      const char* outcome = !why.empty() ? "failed" : WIFSIGNALED(status) ? "killed" : "finished";
      errorFiles_[log] = "a client (pid " + std::to_string(pid) + ", " + outcome + ")";
    }
  }

  void CheckCalls(bool known, long long counted, std::vector<std::string>& failures) const {
    const auto reported = static_cast<long long>(tally_.reported);
    const auto inDoubt = static_cast<long long>(tally_.inDoubt);
    if (known && (counted < reported || counted > reported + inDoubt)) {
      failures.push_back("calls lost or made up: the server counted " + std::to_string(counted) +
                         ", the clients saw " + std::to_string(reported) + " succeed and " +
                         std::to_string(inDoubt) + " more never return");
    }
  }

  // The growth allowed, in KiB.
  long long CheckMemory(const std::optional<Stats>& settled,
                        std::vector<std::string>& failures) const {
    const long long endRss = settled ? settled->at("rss_kb") : -1;
    const long long laterConnections = settled ? settled->at("accepted") - memory_.warmAccepted : 0;
    const long long allowedKiB =
        options_.rssGrowthKiB + laterConnections * options_.rssPerConnection / 1024;
    if (!memory_.warmRss) {
      failures.emplace_back("no memory sample after the warm-up");
    } else if (endRss - *memory_.warmRss > allowedKiB) {
      failures.push_back("the server's memory grew by " +
                         std::to_string(endRss - *memory_.warmRss) +
                         " KiB after the warm-up (allowed: " + std::to_string(allowedKiB) +
                         " KiB for " + std::to_string(laterConnections) + " connections)");
    }
    return allowedKiB;
  }

  void Print(const std::optional<Stats>& settled, long long counted, long long allowedKiB) const {
    std::cout << kProgram << ": " << options_.seconds << " s, " << tally_.spawned << " clients ("
              << tally_.finished << " finished, " << tally_.killed << " killed, " << tally_.failed
              << " failed), " << options_.callers
              << (options_.callers == 1 ? " caller" : " callers") << " each, "
              << tally_.closedSessions
              << " connections closed under their callers (all seen gone within "
              << tally_.slowestCloseMs << " ms); calls seen " << tally_.reported << ", counted "
              << counted << ", in doubt " << tally_.inDoubt << " (" << tally_.inDoubtKilled
              << " in killed clients, " << tally_.killedWithSeveral
              << " of which had several calls waiting)"
              << "; server: " << (settled ? settled->at("accepted") : -1)
              << " connections accepted, RSS after "
              << "warm-up " << (memory_.warmRss ? *memory_.warmRss : -1) << " KiB, at the end "
              << (settled ? settled->at("rss_kb") : -1) << " KiB (allowed " << allowedKiB
              << "), peak " << memory_.peakRss << " KiB\n";
  }

  const Options& options_;
  ClientPlan plan_;
  SharedSlots slots_;
  std::vector<std::size_t> freeSlots_;
  std::map<pid_t, Client> live_;
  Tally tally_;
  MemorySamples memory_;
  std::mt19937 random_;
  std::unique_ptr<ServerProcess> server_;
  bool serverDied_ = false;
  // Each process's file of standard error, and what the process was in the run.
  std::map<std::string, std::string> errorFiles_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> code = ParseOptions(argc, argv, options)) return *code;
  std::signal(SIGPIPE, SIG_IGN);

  try {
    ScratchDirectory scratch;
    ::setenv("VORQ_ENDPOINT", ("unix:" + scratch.Path() + "/soak.sock").c_str(), 1);
    ::setenv("VORQ_RUNTIME_DIR", (scratch.Path() + "/run").c_str(), 1);
    SoakRun run(options, scratch.Path());
    if (!run.StartServer()) {
      std::cerr << kProgram << ": the server did not come up\n";
      return 1;
    }
    run.KeepBusy();
    run.FinishClients();
    const std::vector<std::string> failures = run.Finish();
    for (const std::string& failure : failures) {
      std::cout << kProgram << ": FAIL: " << failure << "\n";
    }
    if (failures.empty()) std::cout << kProgram << ": passed\n";
    return failures.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
}
