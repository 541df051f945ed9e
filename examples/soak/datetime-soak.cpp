// The soak run: starts soak-server, then for a given time keeps a crowd of client processes
// busy against it. Each client connects (the connect reply hands it a reference to the server's
// object), calls, now and then opens a second connection with a proxy of its own and drops it,
// and disconnects cleanly; some are killed with SIGKILL at a random moment instead. At the end
// it checks, from the server's own report, that
//
//   - the server holds no connection and no stub any more,
//   - its resident memory did not grow, between the end of the warm-up and the end of the run,
//     by more than a fixed bound plus an allowance per connection accepted in that time. The
//     allowance is for the sanitizer's own bookkeeping of every thread that ever ran (each
//     connection has a thread of its own): about 0.2 KiB per thread under the address
//     sanitizer once its quarantine is full, nothing in a plain build, where the server's
//     memory stays flat.
//   - no call was lost: every call a client saw succeed was counted by the server. A killed
//     client may have had one call in flight that the server counted but the client never saw
//     return, or may have died between a call returning and its report, so
//     reported <= counted <= reported + killed,
//   - the server exits cleanly (under the leak checker, when it is built with it),
//   - and no process of the run, the server or any client, wrote a sanitizer report: with
//     --logs DIR, the standard error of each goes to a file of its own there (server.log,
//     client-PID.log), where the sanitizers write their reports, and every report fails the
//     run, named by the process it came from. (The sanitizers' own log_path is not used: with
//     the address and undefined-behaviour sanitizers in one program, the latter's reports still
//     go to standard error.)
//
// Exits 0 when all of that holds, 1 otherwise. Linux only (fork, /proc).

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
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
  long rssGrowthKiB = 16384;     // allowed growth of the server's RSS after the warm-up,
  long rssPerConnection = 1024;  // plus this many bytes per connection accepted meanwhile
  std::string server;            // the soak-server program
  std::string logs;              // a directory for each process's standard error
};

// nullopt: go on; otherwise the code to exit with at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  cli::Parser parser(kProgram, project::kVersion);
  parser.Number("seconds", "N", "length of the run (default 60)", 1, 24 * 3600, options.seconds)
      .Number("clients", "N", "client processes at once (default 8)", 1, 256, options.clients)
      .Number("kill-percent", "N", "share of clients killed with SIGKILL (default 20)", 0, 100,
              options.killPercent)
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

// One per client process, in memory shared with the driver: what the client has seen succeed.
// Written by the client after each successful call and read by the driver once the client is
// gone, so a killed client leaves its last count behind.
struct Slot {
  std::atomic<std::uint64_t> succeeded;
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
    for (std::size_t i = 0; i < count_; ++i) slots_[i].succeeded.store(0);
  }
  ~SharedSlots() { ::munmap(slots_, Bytes()); }
  SharedSlots(const SharedSlots&) = delete;
  SharedSlots& operator=(const SharedSlots&) = delete;
  Slot& operator[](std::size_t i) { return slots_[i]; }

 private:
  std::size_t Bytes() const { return count_ * sizeof(Slot); }
  std::size_t count_;
  Slot* slots_ = nullptr;
};

// The client's life. It runs in a forked child of the driver, which has not touched the runtime
// before forking, so the child starts with no runtime threads or connections.
int RunClient(Slot& slot, unsigned seed) {
  std::mt19937 random(seed);
  const auto chance = [&](int perMille) {
    return std::uniform_int_distribution<int>(0, 999)(random) < perMille;
  };
  std::uint64_t succeeded = 0;
  try {
    // The backend the library made when it was loaded read the environment before the driver
    // set it up; this one reads it now.
    vorq::SetBackend(vorq::MakeSocketBackend(vorq::Settings::FromEnvironment()));
    const int sessions = std::uniform_int_distribution<int>(1, 3)(random);
    for (int session = 0; session < sessions; ++session) {
      std::shared_ptr<datetime::IDummy> proxy = datetime::IDummy::Connect();
      if (!proxy) throw std::runtime_error("the connect reply held no usable reference");
      const int calls = std::uniform_int_distribution<int>(1, 2000)(random);
      for (int call = 0; call < calls; ++call) {
        proxy->dummyMethod();
        slot.succeeded.store(++succeeded);
        if (chance(3)) {
          // A second connection with a proxy of its own, used once and dropped.
          std::shared_ptr<datetime::IDummy> extra = datetime::IDummy::Connect();
          if (!extra) throw std::runtime_error("the connect reply held no usable reference");
          extra->dummyMethod();
          slot.succeeded.store(++succeeded);
        }
        if (chance(10)) {
          // More holders of the same proxy, let go again: no message, no count on the wire.
          std::vector<std::shared_ptr<datetime::IDummy>> holders(3, proxy);
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: client %ld failed after %llu calls: %s\n", kProgram,
                 static_cast<long>(::getpid()), static_cast<unsigned long long>(succeeded),
                 e.what());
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
};

struct Tally {
  long spawned = 0;
  long finished = 0;
  long killed = 0;
  long failed = 0;
  std::uint64_t reported = 0;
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

    // Each process's file of standard error, and what the process was in the run.
    std::map<std::string, std::string> errorFiles;
    const auto errorFile = [&](const std::string& name) { return options.logs + "/" + name; };
    // The server gets its own file from this process, whose standard error it inherits: pointed
    // there while it starts, and back afterwards.
    const int ownErrors = options.logs.empty() ? -1 : ::dup(STDERR_FILENO);
    if (ownErrors >= 0 && !ErrorsTo(errorFile("server.log"))) {
      throw std::runtime_error("cannot write " + errorFile("server.log"));
    }
    ServerProcess server(options.server);
    if (ownErrors >= 0) {
      ::dup2(ownErrors, STDERR_FILENO);
      ::close(ownErrors);
      errorFiles[errorFile("server.log")] =
          "the server (soak-server, pid " + std::to_string(server.Pid()) + ")";
    }
    if (!server.WaitForLine("ready ", 30s)) {
      std::cerr << kProgram << ": the server did not come up\n";
      return 1;
    }

    const std::size_t slotCount = static_cast<std::size_t>(options.clients) * 2;
    SharedSlots slots(slotCount);
    std::vector<std::size_t> freeSlots;
    for (std::size_t i = 0; i < slotCount; ++i) freeSlots.push_back(i);
    std::map<pid_t, Client> live;
    Tally tally;
    std::mt19937 random(static_cast<unsigned>(::getpid()));

    bool serverDied = false;
    // Collects clients that have ended (and notices a server that did); `wait` blocks for one.
    const auto reap = [&](bool wait) {
      for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, wait ? 0 : WNOHANG);
        if (pid <= 0) return;
        if (pid == server.Pid()) {
          server.Exited(status);
          serverDied = true;
          if (wait) return;
          continue;
        }
        const auto it = live.find(pid);
        if (it == live.end()) continue;
        Slot& slot = slots[it->second.slot];
        tally.reported += slot.succeeded.load();
        const std::string log = errorFile("client-" + std::to_string(pid) + ".log");
        std::string outcome;
        if (it->second.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
          ++tally.killed;
          outcome = "killed";
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          ++tally.finished;
          outcome = "finished";
        } else {
          ++tally.failed;
          outcome = "failed";
          if (!options.logs.empty()) std::cerr << Contents(log);
          std::cerr << kProgram << ": client " << pid << " ended badly (status " << status << ")\n";
        }
        if (!options.logs.empty()) {
          // Most clients write nothing: their files go, the others stay for the end's look.
          if (std::ifstream(log).peek() == std::ifstream::traits_type::eof()) {
            ::unlink(log.c_str());
          } else {
            errorFiles[log] = "a client (pid " + std::to_string(pid) + ", " + outcome + ")";
          }
        }
        freeSlots.push_back(it->second.slot);
        live.erase(it);
        if (wait) return;
      }
    };

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    const auto warmedUp = start + std::chrono::seconds(options.seconds) / 3;
    std::optional<long long> warmRss;
    long long warmAccepted = 0;
    long long peakRss = 0;
    auto nextSample = start;

    while (Clock::now() < end) {
      reap(false);
      if (!server.Alive()) {
        serverDied = true;
        break;
      }
      while (static_cast<long>(live.size()) < options.clients && !freeSlots.empty()) {
        const std::size_t index = freeSlots.back();
        freeSlots.pop_back();
        slots[index].succeeded.store(0);
        Client client{index, std::nullopt};
        if (std::uniform_int_distribution<long>(0, 99)(random) < options.killPercent) {
          // Anywhere in its life: starting up, connecting, calling, disconnecting.
          client.killAt =
              Clock::now() + std::chrono::milliseconds(
                                 std::uniform_int_distribution<int>(0, kClientLifeMs)(random));
        }
        const unsigned seed = static_cast<unsigned>(random());
        std::fflush(nullptr);  // nothing buffered may be written twice
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
          if (!options.logs.empty() &&
              !ErrorsTo(errorFile("client-" + std::to_string(::getpid()) + ".log"))) {
            std::_Exit(4);
          }
          std::exit(RunClient(slots[index], seed));
        }
        live.emplace(pid, client);
        ++tally.spawned;
      }
      for (auto& entry : live) {
        Client& client = entry.second;
        if (client.killAt && !client.killed && Clock::now() >= *client.killAt) {
          ::kill(entry.first, SIGKILL);
          client.killed = true;
        }
      }
      if (Clock::now() >= nextSample) {
        nextSample += 1s;
        if (const auto stats = server.Stats()) {
          peakRss = std::max(peakRss, stats->at("rss_kb"));
          if (!warmRss && Clock::now() >= warmedUp) {
            warmRss = stats->at("rss_kb");
            warmAccepted = stats->at("accepted");
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }

    // The clients still running finish their work; one that takes too long is killed.
    const auto finishBy = Clock::now() + 60s;
    while (!live.empty() && Clock::now() < finishBy) {
      reap(false);
      std::this_thread::sleep_for(20ms);
    }
    for (auto& entry : live) {
      ::kill(entry.first, SIGKILL);
      entry.second.killed = true;
    }
    while (!live.empty()) reap(true);

    // The server notices the last disconnects on its own threads; give it a moment.
    std::optional<std::map<std::string, long long>> settled;
    for (int i = 0; i < 100 && !serverDied; ++i) {
      settled = server.Stats();
      if (!settled) break;
      peakRss = std::max(peakRss, settled->at("rss_kb"));
      if (settled->at("connections") == 0 && settled->at("stubs") == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    std::optional<int> code;
    const auto last = server.Stop(code);

    std::vector<std::string> failures;
    if (serverDied || !settled || !last) failures.push_back("the server died or stopped answering");
    if (tally.failed != 0) failures.push_back(std::to_string(tally.failed) + " clients failed");
    if (settled && (settled->at("connections") != 0 || settled->at("stubs") != 0)) {
      failures.push_back("the server still holds " + std::to_string(settled->at("connections")) +
                         " connections and " + std::to_string(settled->at("stubs")) + " stubs");
    }
    const long long counted = last ? last->at("calls") : -1;
    const long long reported = static_cast<long long>(tally.reported);
    if (last && (counted < reported || counted > reported + tally.killed)) {
      failures.push_back("calls lost or made up: the server counted " + std::to_string(counted) +
                         ", the clients saw " + std::to_string(reported) + " succeed, " +
                         std::to_string(tally.killed) + " were killed");
    }
    const long long endRss = settled ? settled->at("rss_kb") : -1;
    const long long laterConnections = settled ? settled->at("accepted") - warmAccepted : 0;
    const long long allowedKiB =
        options.rssGrowthKiB + laterConnections * options.rssPerConnection / 1024;
    if (!warmRss) {
      failures.push_back("no memory sample after the warm-up");
    } else if (endRss - *warmRss > allowedKiB) {
      failures.push_back("the server's memory grew by " + std::to_string(endRss - *warmRss) +
                         " KiB after the warm-up (allowed: " + std::to_string(allowedKiB) +
                         " KiB for " + std::to_string(laterConnections) + " connections)");
    }
    if (code != 0) {
      // A sanitizer's report (a leak found at exit, say) is on the server's standard error, or in
      // its log file (named below).
      failures.push_back(!code       ? std::string("the server did not exit in time and was killed")
                         : *code < 0 ? "the server was ended by signal " + std::to_string(-*code)
                                     : "the server exited with status " + std::to_string(*code));
    }

    const std::vector<std::string> reports = SanitizerReports(errorFiles);
    failures.insert(failures.end(), reports.begin(), reports.end());

    std::cout << kProgram << ": " << options.seconds << " s, " << tally.spawned << " clients ("
              << tally.finished << " finished, " << tally.killed << " killed, " << tally.failed
              << " failed), calls seen " << reported << ", counted " << counted
              << "; server: " << (settled ? settled->at("accepted") : -1)
              << " connections accepted, RSS after "
              << "warm-up " << (warmRss ? *warmRss : -1) << " KiB, at the end " << endRss
              << " KiB (allowed " << allowedKiB << "), peak " << peakRss << " KiB\n";
    for (const std::string& failure : failures)
      std::cout << kProgram << ": FAIL: " << failure << "\n";
    if (failures.empty()) std::cout << kProgram << ": passed\n";
    return failures.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
}
