// What a caller pays for dummyMethod, next to the floor of the same transport measured in the
// same run: in-process, and between two processes over a Unix socket, over the shared-memory link
// of a Unix-socket connection and over loopback TCP, each against a raw ping-pong of the same
// frame bytes on a bare socket (and the shared-memory link also against a bare shared-memory
// ping-pong). Latency percentiles, context switches, CPU time and allocations per call on both
// sides, and throughput with 1 to 512 connections; what an idle shared-memory connection costs.
// Then what the shared-memory link does under concurrency: several callers on one connection
// (beside the socket link), a scan of 8 to 512 busy connections for a cliff, and, with a busy
// process on every CPU, throughput beside the socket link's and a single call's latency.
// Then the server at scale, over the Unix socket link: what 10,000 idle connections cost both
// ends in threads and memory, and a caller beside them, and how fast 1,000 connections open.
//
// The raw and the runtime blocks alternate round by round, so that a disturbance of the machine
// falls on both rather than on one of them.
//
// usage: bench-calls [--calls N] [--rounds R] [--duration-ms D]
//                    [--only inprocess|unix|shm|callers|scan|hog|worst|tcp|scale]
//                    [--idle N]
//                    [--scan-rounds R] [--hog] [--pin CLIENT_CPU,SERVER_CPU] [--out DIR]
//                    [--rows FILE]
//   --calls N        timed calls per block (default 5000); each round has one raw and one
//                    runtime block (the shm part also one bare shared-memory block)
//   --rounds R       rounds per transport (default 20)
//   --duration-ms D  length of one throughput run (default 700)
//   --only WHAT      run one part only: inprocess, unix, shm, callers, scan, hog, worst, tcp or
//                    scale
//   --idle N         idle connections of the scale part (default 10000)
//   --scan-rounds R  rounds of the scan part (default 3)
//   --hog            a busy process on every CPU (CpuHog) while the unix, shm, tcp, scan and worst
//                    parts take their latency blocks and throughput runs; the hog part has them
//                    always
//   --pin A,B        during the latency blocks, binds the calling thread to CPU A and the server
//                    processes to CPU B. Takes the scheduler's choice of CPUs out of the figures,
//                    which on a busy or virtual machine moves them more than our own code does;
//                    users do not pin, so the default is not to.
//   --out DIR        where the data for plotting go: the latency samples, and the rates of the
//                    callers part and the cliff scan (default: the current folder)
//   --rows FILE      writes the summary as markdown table rows

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "allocationcounter.hpp"
#include "childprocess.hpp"
#include "common/cli.hpp"
#include "cpuhog.hpp"
#include "datetime/idummy.hpp"
#include "pinning.hpp"
#include "processusage.hpp"
#include "projectversion.hpp"
#include "rawpingpong.hpp"
#include "shmpingpong.hpp"
#include "syscallcounter.hpp"
#include "vorq/backend.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/stats.hpp"

namespace dt = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  long calls = 5000;
  long rounds = 20;
  long durationMs = 700;
  std::string only;
  long idle = 10000;
  std::string out = ".";
  std::string rows;
  int clientCpu = -1;  // -1: not pinned
  int serverCpu = -1;
  bool hog = false;
  long scanRounds = 3;
};

constexpr long kWarmupCalls = 5000;
// How long the shared-memory part holds one connection idle, and the CPU time either process may
// spend meanwhile: about nothing, which is what a wait without spinning costs.
constexpr std::chrono::seconds kIdleTime{10};
constexpr double kIdleCpuMs = 20;
// How long a server process may take to say it is ready, and to exit once told to.
constexpr std::chrono::seconds kServerTimeout{10};

// ---------------------------------------------------------------------------------------------
// Counters of this process

// What one side spent over a number of calls.
struct Spent {
  std::uint64_t calls = 0;
  std::uint64_t allocations = 0;
  long contextSwitches = 0;
  long voluntarySwitches = 0;
  double cpuMicros = 0;
  long long syscalls = -1;  // -1: not counted

  void Add(const Spent& other) {
    calls += other.calls;
    allocations += other.allocations;
    contextSwitches += other.contextSwitches;
    voluntarySwitches += other.voluntarySwitches;
    cpuMicros += other.cpuMicros;
    syscalls = syscalls < 0 || other.syscalls < 0 ? -1 : syscalls + other.syscalls;
  }
  double PerCall(double total) const { return calls == 0 ? 0 : total / static_cast<double>(calls); }
};

Spent Since(const bench::ProcessUsage& before, std::uint64_t calls) {
  const bench::ProcessUsage now = bench::ProcessUsageNow();
  Spent s;
  s.calls = calls;
  s.allocations = now.allocations - before.allocations;
  s.contextSwitches = now.contextSwitches - before.contextSwitches;
  s.voluntarySwitches = now.voluntarySwitches - before.voluntarySwitches;
  s.cpuMicros = now.cpuMicros - before.cpuMicros;
  return s;
}

// ---------------------------------------------------------------------------------------------
// The server process

std::string ProgramFolder(const char* argv0) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path().string();
  return std::filesystem::path(argv0).parent_path().string();
}

// bench-server, talking one command a line over its standard input and output.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::vector<std::string>& args)
      : process_(ArgumentsOf(program, args), {{}, examples::ChildProcess::Output::Stdout, true}) {
    const std::string ready = ReadLine();
    if (ready.rfind("ready ", 0) != 0) {
      throw std::runtime_error(program + " did not get ready (said \"" + ready + "\")");
    }
    endpoint_ = ready.substr(6);
  }

  // Tells the server to quit; one that does not exit in time is killed.
  ~ServerProcess() {
    process_.Write("quit\n");
    process_.CloseInput();
    process_.Wait(kServerTimeout);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& Endpoint() const { return endpoint_; }

  // `countSyscalls`: the report counts the server's system calls as well. Only then, since the
  // kernel's counting slows every system call of the process a little.
  void Mark(bool countSyscalls = false) {
    if (Command(countSyscalls ? "mark syscalls" : "mark") != "ok") {
      throw std::runtime_error("server did not take the mark");
    }
  }
  void Pin(int cpu) {
    if (Command(cpu < 0 ? std::string("unpin") : "pin " + std::to_string(cpu)) != "ok") {
      throw std::runtime_error("server could not change its CPUs");
    }
  }
  struct Size {
    long threads = 0;
    long residentKb = 0;
    long long connections = 0;
  };
  Size SizeNow() {
    std::istringstream reply(Command("size"));
    std::string word;
    Size size;
    reply >> word >> size.threads >> word >> size.residentKb >> word >> size.connections;
    if (!reply) throw std::runtime_error("server sent no usable size");
    return size;
  }

  Spent Report() {
    std::istringstream reply(Command("report"));
    std::string word;
    Spent s;
    reply >> word >> s.calls >> word >> s.allocations >> word >> s.contextSwitches >> word >>
        s.voluntarySwitches >> word >> s.cpuMicros >> word >> s.syscalls;
    if (!reply) throw std::runtime_error("server sent no usable report");
    return s;
  }

 private:
  static std::vector<std::string> ArgumentsOf(const std::string& program,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string Command(const std::string& command) {
    if (!process_.Write(command + "\n")) throw std::runtime_error("server is gone");
    return ReadLine();
  }

  std::string ReadLine() {
    const auto line = process_.NextLine(Clock::now() + kServerTimeout);
    if (line) return *line;
    throw std::runtime_error(process_.OutputEnded() ? "server closed its output"
                                                    : "server did not answer in time");
  }

  examples::ChildProcess process_;
  std::string endpoint_;
};

// ---------------------------------------------------------------------------------------------
// Latency

// This process's clients reach the runtime's server at `endpoint` over `link`.
void UseSocketBackend(const std::string& endpoint, const std::string& runtimeDir,
                      vorq::LinkKind link) {
  vorq::Settings settings;
  settings.endpoint = endpoint;
  settings.runtimeDir = runtimeDir;
  settings.link = link;
  vorq::SetBackend(vorq::MakeSocketBackend(settings));
}

// Binds the calling thread to `cpu`, or to every CPU for -1.
void PinThisThread(int cpu) {
  if (!bench::BindToCpu(0, cpu)) {
    throw std::runtime_error("cannot bind to CPU " + std::to_string(cpu));
  }
}

// With --pin, around the latency blocks: this thread on the client's CPU and `servers` on the
// servers' one (`on`), or all of them back on every CPU; nothing without --pin.
void PinForLatency(const Options& options, const std::vector<std::function<void(int)>>& servers,
                   bool on) {
  if (options.clientCpu < 0) return;
  PinThisThread(on ? options.clientCpu : -1);
  for (const auto& pin : servers) pin(on ? options.serverCpu : -1);
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
  double mean = 0;
};

// Microseconds.
Latency Summarise(std::vector<double>& samples) {
  Latency l;
  if (samples.empty()) return l;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  double sum = 0;
  for (double s : samples) sum += s;
  l.mean = sum / static_cast<double>(samples.size());
  return l;
}

// Appends `count` timed calls to `samples` (reserved by the caller, so that timing allocates
// nothing).
void TimeCalls(const std::function<void()>& call, long count, std::vector<double>& samples) {
  for (long i = 0; i < count; ++i) {
    const auto before = Clock::now();
    call();
    const auto after = Clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(after - before).count());
  }
}

// The quantiles of sorted samples, for plotting the distribution: fraction and microseconds.
void WriteDistribution(const std::vector<double>& sorted, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  std::fprintf(out, "# fraction_of_calls latency_us\n");
  const std::size_t points = 1000;
  for (std::size_t i = 0; i <= points && !sorted.empty(); ++i) {
    const double q = 0.999 * static_cast<double>(i) / static_cast<double>(points);
    std::fprintf(out, "%.4f %.3f\n", q,
                 sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]);
  }
  std::fclose(out);
}

// ---------------------------------------------------------------------------------------------
// Throughput

// What `connections` threads did, each calling through its own `call(i)` for the given time.
// `started` runs just before they begin, `stopping` just after they were told to end, both on
// this thread: what they measure is the calls alone, not the threads' start and end.
struct RunHooks {
  std::function<void()> started;
  std::function<void()> stopping;
};
struct RunResult {
  std::uint64_t calls = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};
RunResult Run(std::size_t connections, const std::function<void(std::size_t)>& call,
              std::chrono::milliseconds duration, const RunHooks& hooks = {}) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> started{0};
  std::vector<std::uint64_t> counts(connections, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      ++started;
      while (!go.load()) std::this_thread::yield();
      std::uint64_t n = 0;
      try {
        while (!stop.load(std::memory_order_relaxed)) {
          call(i);
          ++n;
        }
      } catch (const std::exception&) {
        failed = true;
      }
      counts[i] = n;
    });
  }
  while (started.load() < connections) std::this_thread::yield();
  if (hooks.started) hooks.started();
  const auto begin = Clock::now();
  go = true;
  std::this_thread::sleep_for(duration);
  stop = true;
  if (hooks.stopping) hooks.stopping();
  for (auto& t : threads) t.join();
  RunResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) throw std::runtime_error("a call failed during the throughput run");
  for (auto c : counts) result.calls += c;
  return result;
}

// Calls per second of `connections` threads, each calling through its own `call(i)` for the
// given time.
double Throughput(std::size_t connections, const std::function<void(std::size_t)>& call,
                  std::chrono::milliseconds duration) {
  return Run(connections, call, duration).Rate();
}

// The calls per second of each side, `runs` of each in turn after one of each that is not
// counted: the first second of a burst of calls is not what a long-running server sees (its
// loops then still get more of the machine than they keep).
using Side = std::function<void(std::size_t)>;
std::vector<std::vector<double>> AlternatingRuns(std::size_t connections,
                                                 const std::vector<Side>& sides, int runs,
                                                 std::chrono::milliseconds duration) {
  for (const Side& side : sides) Throughput(connections, side, duration);
  std::vector<std::vector<double>> rates(sides.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t s = 0; s < sides.size(); ++s) {
      rates[s].push_back(Throughput(connections, sides[s], duration));
    }
  }
  return rates;
}

// The latencies of one thread's calls in buckets about 1.5% wide (the top six bits below the
// highest one of the nanoseconds): the percentiles of millions of calls without keeping each,
// and without allocating while they are timed.
class LatencyHistogram {
 public:
  LatencyHistogram() : counts_(kBuckets, 0) {}
  void Add(Clock::duration took) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    ++counts_[std::min(Bucket(ns), kBuckets - 1)];
  }
  void Add(const LatencyHistogram& other) {
    for (std::size_t b = 0; b < kBuckets; ++b) counts_[b] += other.counts_[b];
  }
  // Microseconds; the middle of the bucket that holds the quantile `q`.
  double Quantile(double q) const {
    std::uint64_t total = 0;
    for (const auto c : counts_) total += c;
    if (total == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      seen += counts_[b];
      if (seen > rank) return (Low(b) + Low(b + 1)) / 2e3;
    }
    return Low(kBuckets) / 1e3;
  }

 private:
  static constexpr int kBits = 6;
  static constexpr std::uint64_t kExact = 1u << kBits;  // below it, one bucket a nanosecond
  static constexpr std::size_t kBuckets = kExact + 40 * kExact;
  static std::size_t Bucket(std::uint64_t ns) {
    if (ns < kExact) return static_cast<std::size_t>(ns);
    int top = 63;
    while ((ns >> top) == 0) --top;
    const int shift = top - kBits;
    const std::uint64_t mantissa = (ns >> shift) & (kExact - 1);
    return static_cast<std::size_t>(kExact + static_cast<std::uint64_t>(shift) * kExact + mantissa);
  }
  static double Low(std::size_t bucket) {
    if (bucket < kExact) return static_cast<double>(bucket);
    const std::size_t shift = (bucket - kExact) / kExact;
    const std::size_t mantissa = (bucket - kExact) % kExact;
    return static_cast<double>((kExact + mantissa) << shift);
  }

  std::vector<std::uint64_t> counts_;
};

// ---------------------------------------------------------------------------------------------
// The link a connection took

// The runtime's shared-memory regions this process has mapped (memfds the runtime names
// "vorq-shm"): one for each connection on the shared-memory link.
long SharedMemoryMappings() {
  std::ifstream maps("/proc/self/maps");
  long count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:vorq-shm") != std::string::npos) ++count;
  }
  return count;
}

// Figures of one link must not be reported as the other's: a client on the shared-memory link
// that the server did not grant stays on the socket without failing.
void RequireLink(bool sharedMemory) {
  const long mappings = SharedMemoryMappings();
  if (sharedMemory && mappings == 0) {
    throw std::runtime_error(
        "the connection stays on the socket: the server did not grant the "
        "shared-memory link (is VORQ_LINK=socket set?)");
  }
  if (!sharedMemory && mappings != 0) {
    throw std::runtime_error("a connection meant for the socket link went over shared memory");
  }
}

// ---------------------------------------------------------------------------------------------
// The module's side

class BenchDummy final : public dt::IDummy {
 public:
  void dummyMethod() override {}
  static void Offer(std::shared_ptr<BenchDummy> instance) { RegisterServer(std::move(instance)); }
  static void Withdraw() { UnregisterServer(); }
};

// ---------------------------------------------------------------------------------------------
// Report

class Rows {
 public:
  void Add(const std::string& row) {
    rows_ += row + "\n";
    std::cout << row << "\n";
  }
  void Write(const std::string& path) const {
    if (path.empty()) return;
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + path);
    std::fputs(rows_.c_str(), out);
    std::fclose(out);
  }

 private:
  std::string rows_;
};

std::string Format(const char* format, double a) {
  char text[64];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

// | measure | this | baseline | ratio | goal | verdict |
std::string RatioRow(const std::string& measure, double value, double baseline,
                     const std::string& unit, const std::string& baselineName, double goal,
                     bool atMost) {
  const double ratio = baseline > 0 ? value / baseline : 0;
  std::string goalText = "-";
  std::string verdict;
  if (goal > 0) {
    goalText = (atMost ? "<= " : ">= ") + Format("%.1fx", goal);
    verdict = (atMost ? ratio <= goal : ratio >= goal) ? "met" : "MISSED";
  }
  const char* number = value >= 1000 ? "%.0f" : "%.2f";
  return "| " + measure + " | " + Format(number, value) + " " + unit + " | " +
         Format(number, baseline) + " " + unit + " (" + baselineName + ") | " +
         Format("%.2fx", ratio) + " | " + goalText + " | " + verdict + " |";
}

// How this process's shared-memory client spins ended over a stretch of calls, by kind: each end
// but "reply" is followed by a sleep the server must wake. Add() takes the counts that moved since
// the last Start().
class SpinEnds {
 public:
  void Start() { at_ = vorq::GetRuntimeStats().shmSpinEnds; }
  void Add() {
    const vorq::ShmSpinEnds now = vorq::GetRuntimeStats().shmSpinEnds;
    sum_.reply += now.reply - at_.reply;
    sum_.peerIdle += now.peerIdle - at_.peerIdle;
    sum_.stalled += now.stalled - at_.stalled;
    sum_.budget += now.budget - at_.budget;
    sum_.noSeat += now.noSeat - at_.noSeat;
    at_ = now;
  }
  // | <what> spin ends | reply N, peer-idle N, ... (<over>) | - | - | - | |
  std::string Row(const std::string& what, const std::string& over) const {
    const auto n = [](long long v) { return std::to_string(v); };
    return "| " + what + " spin ends, client | reply " + n(sum_.reply) + ", peer-idle " +
           n(sum_.peerIdle) + ", stalled " + n(sum_.stalled) + ", no-seat " + n(sum_.noSeat) +
           ", budget " + n(sum_.budget) + " (" + over + ") | - | - | - | |";
  }

 private:
  vorq::ShmSpinEnds at_{};
  vorq::ShmSpinEnds sum_{};
};

// ---------------------------------------------------------------------------------------------
// The runs

void RunInProcess(const Options& options, Rows& rows) {
  vorq::SetBackend(vorq::MakeInProcessBackend());
  auto instance = std::make_shared<BenchDummy>();
  BenchDummy::Offer(instance);
  {
    std::shared_ptr<dt::IDummy> proxy = dt::IDummy::Connect();
    const auto call = [&proxy] { proxy->dummyMethod(); };
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(options.calls * options.rounds));
    for (long i = 0; i < kWarmupCalls; ++i) call();
    const bench::ProcessUsage before = bench::ProcessUsageNow();
    TimeCalls(call, options.calls * options.rounds, samples);
    const Spent spent = Since(before, samples.size());
    const Latency l = Summarise(samples);
    rows.Add("| in-process dummyMethod round trip | p50 " + Format("%.3f", l.p50) + " us, p99 " +
             Format("%.3f", l.p99) + " us, mean " + Format("%.3f", l.mean) +
             " us | - | - | p50 < 0.5 us (well under 1 us) | " + (l.p50 < 0.5 ? "met" : "MISSED") +
             " |");
    rows.Add("| in-process allocations per call (both ends, one process) | " +
             Format("%.2f", spent.PerCall(static_cast<double>(spent.allocations))) +
             " | - | - | - |  |");
  }
  BenchDummy::Withdraw();
  vorq::SetBackend(nullptr);
}

// The median of five alternating runs of each, after one of each not counted, one calling thread
// per connection: `connections` connections of the process's backend against as many to the raw
// server at `rawEndpoint`. The median rather than the best: the best of a few runs is each side's
// luckiest, and on a shared machine one lucky or unlucky run moved the ratio of two unchanged
// builds by several percent from one run of the benchmark to the next.
//
// With `runtimeEndpoint` (a Unix socket of the runtime's server), a third side joins the rounds:
// bare clients, the raw server's own, greeted as the runtime's clients greet, against the
// runtime's server. Beside the raw side that is the same client against the two servers, so that
// their ratio is the server's alone, without the cost of the runtime's client in it.
struct ThroughputMedians {
  double vorq = 0;
  double raw = 0;
  double bareToVorq = 0;  // with runtimeEndpoint only
};
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
// `hog`: with a busy process on every CPU meanwhile (CpuHog), once the connections are open.
ThroughputMedians MeasureThroughput(std::size_t connections, const std::string& rawEndpoint,
                                    std::chrono::milliseconds duration, bool hog,
                                    const std::string& runtimeEndpoint = {}) {
  constexpr int kRuns = 5;
  const bool bare = !runtimeEndpoint.empty();
  std::vector<std::shared_ptr<dt::IDummy>> proxies;
  std::vector<std::unique_ptr<bench::RawClient>> raws;
  std::vector<std::unique_ptr<bench::RawClient>> bares;
  for (std::size_t i = 0; i < connections; ++i) {
    proxies.push_back(dt::IDummy::Connect());
    raws.push_back(std::make_unique<bench::RawClient>(rawEndpoint));
    if (bare) {
      bares.push_back(
          std::make_unique<bench::RawClient>(runtimeEndpoint, bench::RawClient::Greeting::Runtime));
    }
  }
  const auto callRaw = [&](std::size_t i) { raws[i]->Call(); };
  const auto callVorq = [&](std::size_t i) { proxies[i]->dummyMethod(); };
  const auto callBare = [&](std::size_t i) { bares[i]->Call(); };
  std::vector<Side> sides{callRaw, callVorq};
  if (bare) sides.emplace_back(callBare);
  std::optional<bench::CpuHog> hogs;
  if (hog) hogs.emplace();
  const auto rates = AlternatingRuns(connections, sides, kRuns, duration);
  return ThroughputMedians{Median(rates[1]), Median(rates[0]), bare ? Median(rates[2]) : 0};
}

// One block of `calls` timed calls into `samples`, with what they cost this process (`client`)
// and the server process (`serverSide`).
void TimedBlock(ServerProcess& server, const std::function<void()>& call, long calls,
                std::vector<double>& samples, Spent& client, Spent& serverSide) {
  server.Mark();
  const bench::ProcessUsage before = bench::ProcessUsageNow();
  TimeCalls(call, calls, samples);
  client.Add(Since(before, static_cast<std::uint64_t>(calls)));
  serverSide.Add(server.Report());
}

// Figures say when they were taken with a busy process on every CPU (--hog).
std::string HogNote(const Options& options) {
  return options.hog ? " (CPU hog on every core)" : "";
}

// Figures of the latency blocks say when they were taken pinned.
std::string Timed(const std::string& label, const Options& options) {
  if (options.clientCpu < 0) return label;
  return label + " (pinned " + std::to_string(options.clientCpu) + "/" +
         std::to_string(options.serverCpu) + ")";
}

// A folder of the part's own (mode 0700) for its sockets, with the runtime folder in which a TCP
// server publishes its port and secret; removed when the part ends, also when it throws.
struct BenchFolder {
  BenchFolder() : path(MakeFolder()), runtimeDir(path + "/run") {
    ::mkdir(runtimeDir.c_str(), 0700);
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  static std::string MakeFolder() {
    std::string folder = (std::filesystem::temp_directory_path() / "vorq-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return folder;
  }

  const std::string path;
  const std::string runtimeDir;
};

// What a call costs each side beside the cost of the raw ping-pong `floor`: context switches
// (the voluntary ones, blocking in a read, in brackets; the rest are preemptions) and CPU time.
void AddCostRows(Rows& rows, const std::string& timed, const std::string& floor,
                 const Spent& vorqClient, const Spent& vorqServer, const Spent& rawClient,
                 const Spent& rawServer) {
  const auto csw = [](const Spent& s) { return s.PerCall(static_cast<double>(s.contextSwitches)); };
  const auto switches = [&csw](const Spent& s) {
    return Format("%.2f", csw(s)) + " (" +
           Format("%.2f", s.PerCall(static_cast<double>(s.voluntarySwitches))) + " vol.)";
  };
  for (const bool server : {false, true}) {
    const Spent& mine = server ? vorqServer : vorqClient;
    const Spent& theirs = server ? rawServer : rawClient;
    std::string row = "| " + timed + " context switches per call, ";
    row += server ? "server" : "client";
    row += " | " + switches(mine) + " | " + switches(theirs);
    row += " (" + floor + ") | ";
    row += Format("%.2fx", csw(theirs) > 0 ? csw(mine) / csw(theirs) : 0);
    row += " | - |  |";
    rows.Add(row);
  }
  const auto cpu = [](const Spent& s) { return s.PerCall(s.cpuMicros); };
  rows.Add(RatioRow(timed + " CPU time per call, client", cpu(vorqClient), cpu(rawClient), "us",
                    floor, 0, true));
  rows.Add(RatioRow(timed + " CPU time per call, server", cpu(vorqServer), cpu(rawServer), "us",
                    floor, 0, true));
}

void RunTransport(const Options& options, const std::string& program, const std::string& kind,
                  Rows& rows) {
  const bool isUnix = kind == "unix";
  const std::string label = (isUnix ? "Unix" : "TCP") + HogNote(options);
  const BenchFolder scratch;
  const std::string& folder = scratch.path;
  const std::string& runtimeDir = scratch.runtimeDir;
  const std::string vorqEndpoint = isUnix ? "unix:" + folder + "/vorq.sock" : "tcp:127.0.0.1:0";
  const std::string rawEndpoint = isUnix ? "unix:" + folder + "/raw.sock" : "tcp:127.0.0.1:0";

  {
    ServerProcess vorqServer(program, {"vorq", vorqEndpoint, runtimeDir});
    ServerProcess rawServer(program, {"raw", rawEndpoint});

    // The socket link: the shared-memory one of a Unix-socket connection is not what this part
    // measures.
    UseSocketBackend(vorqEndpoint, runtimeDir, vorq::LinkKind::Socket);

    // Latency, with one connection each.
    {
      std::shared_ptr<dt::IDummy> proxy = dt::IDummy::Connect();
      if (isUnix) RequireLink(false);
      bench::RawClient raw(rawServer.Endpoint());
      const std::function<void()> callVorq = [&proxy] { proxy->dummyMethod(); };
      const std::function<void()> callRaw = [&raw] { raw.Call(); };
      for (long i = 0; i < kWarmupCalls; ++i) {
        callVorq();
        callRaw();
      }
      const auto total = static_cast<std::size_t>(options.calls * options.rounds);
      std::vector<double> vorqSamples;
      std::vector<double> rawSamples;
      vorqSamples.reserve(total);
      rawSamples.reserve(total);
      Spent vorqClient, vorqServerSide, rawClient, rawServerSide;
      const std::vector<std::function<void(int)>> servers = {[&](int cpu) { vorqServer.Pin(cpu); },
                                                             [&](int cpu) { rawServer.Pin(cpu); }};
      PinForLatency(options, servers, true);
      {
        std::optional<bench::CpuHog> hogs;
        if (options.hog) hogs.emplace();
        for (long round = 0; round < options.rounds; ++round) {
          TimedBlock(rawServer, callRaw, options.calls, rawSamples, rawClient, rawServerSide);

          TimedBlock(vorqServer, callVorq, options.calls, vorqSamples, vorqClient, vorqServerSide);
        }
      }
      PinForLatency(options, servers, false);
      const std::string timed = Timed(label, options);
      const Latency v = Summarise(vorqSamples);
      const Latency r = Summarise(rawSamples);
      const std::string floor = "raw " + label + " ping-pong";
      rows.Add(
          RatioRow(timed + " dummyMethod p50", v.p50, r.p50, "us", floor, isUnix ? 1.2 : 0, true));
      rows.Add(
          RatioRow(timed + " dummyMethod p99", v.p99, r.p99, "us", floor, isUnix ? 1.5 : 0, true));
      rows.Add(RatioRow(timed + " dummyMethod mean", v.mean, r.mean, "us", floor, 0, true));
      AddCostRows(rows, timed, floor, vorqClient, vorqServerSide, rawClient, rawServerSide);
      const auto allocs = [](const Spent& s) {
        return s.PerCall(static_cast<double>(s.allocations));
      };
      rows.Add("| " + label + " allocations per call, client | " +
               Format("%.2f", allocs(vorqClient)) + " | - | - | <= 2 | " +
               (allocs(vorqClient) <= 2.0 ? "met" : "MISSED") + " |");
      rows.Add("| " + label + " allocations per call, server | " +
               Format("%.2f", allocs(vorqServerSide)) + " | - | - | <= 2 | " +
               (allocs(vorqServerSide) <= 2.0 ? "met" : "MISSED") + " |");
      WriteDistribution(vorqSamples, options.out + "/latency-" + kind + "-vorq.dat");
      WriteDistribution(rawSamples, options.out + "/latency-" + kind + "-raw.dat");
    }

    // Throughput: one thread per connection, the median of five alternating runs of each.
    const std::chrono::milliseconds duration(options.durationMs);
    for (std::size_t connections :
         {std::size_t{1}, std::size_t{8}, std::size_t{32}, std::size_t{128}, std::size_t{512}}) {
      // Over Unix sockets the same bare client against both servers as well (TCP would need the
      // proof of the secret in it).
      const ThroughputMedians median =
          MeasureThroughput(connections, rawServer.Endpoint(), duration, options.hog,
                            isUnix ? vorqServer.Endpoint() : "");
      std::string count = std::to_string(connections);
      count += connections == 1 ? " connection" : " connections";
      const double goal = connections > 1 ? 0.9 : 0;
      rows.Add(RatioRow(label + " throughput, " += count, median.vorq, median.raw, "calls/s",
                        "raw server", goal, false));
      if (isUnix) {
        rows.Add(RatioRow(label + " server throughput, bare clients, " += count, median.bareToVorq,
                          median.raw, "calls/s", "raw server", goal, false));
      }
    }
    vorq::SetBackend(nullptr);
  }
}

// The shared-memory link of a Unix-socket connection: the latency and throughput blocks of the
// Unix part with the client on the rings, against the raw Unix ping-pong (the floor of the socket
// these rings replace) and, for latency, a bare shared-memory ping-pong of the same frame bytes
// (the floor of any such link: bench-shm's, its server forked from this process). Then what one
// idle connection costs each process.
void RunSharedMemory(const Options& options, const std::string& program, Rows& rows) {
  const BenchFolder scratch;
  const std::string& folder = scratch.path;
  const std::string& runtimeDir = scratch.runtimeDir;
  const std::string vorqEndpoint = "unix:" + folder + "/vorq.sock";
  const std::string label = "Shared memory" + HogNote(options);
  {
    // Forked first, while this process runs no thread of the runtime and holds no pipe of the
    // server processes, which the copy would keep open.
    bench::ShmPingPong bare;
    bench::ShmPingPongServer bareServer(bare, "");
    ServerProcess vorqServer(program, {"vorq", vorqEndpoint, runtimeDir});
    ServerProcess rawServer(program, {"raw", "unix:" + folder + "/raw.sock"});

    UseSocketBackend(vorqEndpoint, runtimeDir, vorq::LinkKind::SharedMemory);

    // Latency, with one connection each; raw, bare and runtime blocks in turn.
    {
      std::shared_ptr<dt::IDummy> proxy = dt::IDummy::Connect();
      RequireLink(true);
      bench::RawClient raw(rawServer.Endpoint());
      const std::function<void()> callVorq = [&proxy] { proxy->dummyMethod(); };
      const std::function<void()> callRaw = [&raw] { raw.Call(); };
      const std::function<void()> callBare = [&bare] { bare.Call(); };
      for (long i = 0; i < kWarmupCalls; ++i) {
        callVorq();
        callRaw();
        callBare();
      }
      const auto total = static_cast<std::size_t>(options.calls * options.rounds);
      std::vector<double> vorqSamples;
      std::vector<double> rawSamples;
      std::vector<double> bareSamples;
      vorqSamples.reserve(total);
      rawSamples.reserve(total);
      bareSamples.reserve(total);
      Spent vorqClient, vorqServerSide, rawClient, rawServerSide;
      const std::vector<std::function<void(int)>> servers = {[&](int cpu) { vorqServer.Pin(cpu); },
                                                             [&](int cpu) { rawServer.Pin(cpu); },
                                                             [&](int cpu) { bareServer.Pin(cpu); }};
      SpinEnds spinEnds;
      PinForLatency(options, servers, true);
      {
        std::optional<bench::CpuHog> hogs;
        if (options.hog) hogs.emplace();
        for (long round = 0; round < options.rounds; ++round) {
          TimedBlock(rawServer, callRaw, options.calls, rawSamples, rawClient, rawServerSide);

          TimeCalls(callBare, options.calls, bareSamples);

          spinEnds.Start();
          TimedBlock(vorqServer, callVorq, options.calls, vorqSamples, vorqClient, vorqServerSide);
          spinEnds.Add();
        }
      }
      PinForLatency(options, servers, false);
      const std::string timed = Timed(label, options);
      const Latency v = Summarise(vorqSamples);
      const Latency r = Summarise(rawSamples);
      const Latency b = Summarise(bareSamples);
      const std::string floor = "raw Unix ping-pong";
      const std::string bareFloor = "bare shm ping-pong";
      rows.Add(RatioRow(timed + " dummyMethod p50", v.p50, b.p50, "us", bareFloor, 2.0, true));
      rows.Add(RatioRow(timed + " dummyMethod p50", v.p50, r.p50, "us", floor, 0.1, true));
      rows.Add(RatioRow(timed + " dummyMethod p99", v.p99, b.p99, "us", bareFloor, 0, true));
      rows.Add(RatioRow(timed + " dummyMethod p99", v.p99, r.p99, "us", floor, 0.3, true));
      rows.Add(RatioRow(timed + " dummyMethod mean", v.mean, b.mean, "us", bareFloor, 0, true));
      rows.Add(RatioRow(timed + " dummyMethod mean", v.mean, r.mean, "us", floor, 0, true));
      AddCostRows(rows, timed, floor, vorqClient, vorqServerSide, rawClient, rawServerSide);
      rows.Add(spinEnds.Row(timed, "in " + std::to_string(vorqClient.calls) + " calls"));
      // None at all: a call through the rings takes its request and reply streams from the
      // connection's pool, like one over the socket.
      for (const bool server : {false, true}) {
        const Spent& s = server ? vorqServerSide : vorqClient;
        rows.Add("| " + label + " allocations per call, " + (server ? "server" : "client") + " | " +
                 Format("%.2f", s.PerCall(static_cast<double>(s.allocations))) + " (" +
                 std::to_string(s.allocations) + " in " + std::to_string(s.calls) +
                 " calls) | - | - | 0 | " + (s.allocations == 0 ? "met" : "MISSED") + " |");
      }
      WriteDistribution(vorqSamples, options.out + "/latency-shm-vorq.dat");
      WriteDistribution(bareSamples, options.out + "/latency-shm-bare.dat");
    }

    // Throughput: one thread per connection, the median of five alternating runs of each, against
    // the raw Unix server.
    const std::chrono::milliseconds duration(options.durationMs);
    for (std::size_t connections :
         {std::size_t{1}, std::size_t{8}, std::size_t{32}, std::size_t{128}}) {
      const ThroughputMedians median =
          MeasureThroughput(connections, rawServer.Endpoint(), duration, options.hog);
      const std::string what = label + " throughput, " + std::to_string(connections) +
                               (connections == 1 ? " connection" : " connections");
      const bool goal = connections == 8 || connections == 32;
      rows.Add(RatioRow(what, median.vorq, median.raw, "calls/s", "raw Unix server", goal ? 4.0 : 0,
                        false));
    }

    // One connection that has made its first call, then sits idle: what it costs each process
    // (user and system time of all its threads). A waiting side that spun, or woke on a timer
    // faster than now and then, would show here.
    {
      std::shared_ptr<dt::IDummy> proxy = dt::IDummy::Connect();
      proxy->dummyMethod();
      // Past the spin of both ends after the call.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      vorqServer.Mark();
      const bench::ProcessUsage before = bench::ProcessUsageNow();
      std::this_thread::sleep_for(kIdleTime);
      const Spent client = Since(before, 0);
      const Spent server = vorqServer.Report();
      const double seconds = std::chrono::duration<double>(kIdleTime).count();
      for (const bool isServer : {false, true}) {
        const double ms = (isServer ? server : client).cpuMicros / 1000;
        rows.Add("| Shared memory one idle connection, CPU time in " + Format("%.0f", seconds) +
                 " s, " + (isServer ? "server" : "client") + " | " + Format("%.1f", ms) +
                 " ms | - | - | <= " + Format("%.0f", kIdleCpuMs) + " ms | " +
                 (ms <= kIdleCpuMs ? "met" : "MISSED") + " |");
      }
    }
    vorq::SetBackend(nullptr);
  }
}

// A socket backend of this process's clients, reaching `endpoint` over `link`.
std::shared_ptr<vorq::Backend> SocketBackendFor(const std::string& endpoint,
                                                const std::string& runtimeDir,
                                                vorq::LinkKind link) {
  vorq::Settings settings;
  settings.endpoint = endpoint;
  settings.runtimeDir = runtimeDir;
  settings.link = link;
  return vorq::MakeSocketBackend(settings);
}

// `count` connections made through `backend`, each checked to have taken the link meant: the
// shared-memory mappings of this process grow by one for each over shared memory, and by none
// for each over the socket.
std::vector<std::shared_ptr<dt::IDummy>> ConnectThrough(
    const std::shared_ptr<vorq::Backend>& backend, std::size_t count, bool sharedMemory) {
  const long before = SharedMemoryMappings();
  vorq::SetBackend(backend);
  std::vector<std::shared_ptr<dt::IDummy>> proxies;
  for (std::size_t i = 0; i < count; ++i) proxies.push_back(dt::IDummy::Connect());
  const long added = SharedMemoryMappings() - before;
  if (added != (sharedMemory ? static_cast<long>(count) : 0)) {
    throw std::runtime_error(
        sharedMemory ? "a connection stays on the socket: the server did not grant the "
                       "shared-memory link (is VORQ_LINK=socket set?)"
                     : "a connection meant for the socket link went over shared memory");
  }
  return proxies;
}

// | measure | this | - | - | goal | verdict | for a figure with a goal of its own rather than a
// ratio; an empty goal leaves both goal and verdict empty.
std::string AbsoluteRow(const std::string& measure, const std::string& value,
                        const std::string& goal, bool met) {
  return "| " + measure + " | " + value + " | - | - | " + (goal.empty() ? "-" : goal) + " | " +
         (goal.empty() ? ""
          : met        ? "met"
                       : "MISSED") +
         " |";
}

// "median (lowest-highest)" of rates or ratios.
std::string Spread(const std::vector<double>& values, const char* format) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return Format(format, Median(values)) + " (" + Format(format, *low) + "-" +
         Format(format, *high) + ")";
}

// For plotting: a line a count (of callers or connections), the count, then the median, lowest
// and highest of each series' figures at that count; `header` names the columns.
void WriteSpreads(const std::string& path, const std::string& header,
                  const std::vector<std::size_t>& counts,
                  const std::vector<const std::vector<std::vector<double>>*>& series) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  std::fprintf(out, "# %s\n", header.c_str());
  for (std::size_t c = 0; c < counts.size(); ++c) {
    std::fprintf(out, "%zu", counts[c]);
    for (const auto* values : series) {
      const std::vector<double>& figures = (*values)[c];
      if (figures.empty()) {
        std::fprintf(out, " 0 0 0");
        continue;
      }
      const auto [low, high] = std::minmax_element(figures.begin(), figures.end());
      std::fprintf(out, " %.0f %.0f %.0f", Median(figures), *low, *high);
    }
    std::fprintf(out, "\n");
  }
  std::fclose(out);
}

// Several callers on one connection, over the shared-memory link and over the socket link of a
// Unix-socket connection: 1, 2, 4 and 8 threads share one proxy each. For each, calls per second
// (the median of the rounds), the p50 of the calls (all rounds together) and the system calls
// each process makes per call, counted by the kernel (SyscallCounter; "n/a" where it does not let
// this process count). The rounds alternate the two links and go through every number of
// callers in turn, after one run of each that is not counted. The rates go to callers.dat in
// --out for the picture.
void RunCallers(const Options& options, const std::string& program, Rows& rows) {
  const BenchFolder scratch;
  const std::string vorqEndpoint = "unix:" + scratch.path + "/vorq.sock";
  constexpr int kRounds = 3;
  const std::vector<std::size_t> callerCounts{1, 2, 4, 8};
  const std::chrono::milliseconds duration(options.durationMs);
  {
    ServerProcess server(program, {"vorq", vorqEndpoint, scratch.runtimeDir});
    const auto shmBackend =
        SocketBackendFor(vorqEndpoint, scratch.runtimeDir, vorq::LinkKind::SharedMemory);
    const auto socketBackend =
        SocketBackendFor(vorqEndpoint, scratch.runtimeDir, vorq::LinkKind::Socket);
    const std::shared_ptr<dt::IDummy> links[2] = {ConnectThrough(shmBackend, 1, true)[0],
                                                  ConnectThrough(socketBackend, 1, false)[0]};
    const char* const names[2] = {"Shared memory", "Unix socket link"};
    for (const auto& proxy : links) {
      for (long i = 0; i < kWarmupCalls; ++i) proxy->dummyMethod();
    }

    struct Tally {
      std::vector<double> rates;
      LatencyHistogram latency;
      std::uint64_t calls = 0;  // this process's, while its system calls were counted
      long long clientSyscalls = 0;
      Spent server;  // with its system calls
      SpinEnds spinEnds;
      Tally() { server.syscalls = 0; }
    };
    std::vector<Tally> tallies(2 * callerCounts.size());
    std::vector<LatencyHistogram> perThread(callerCounts.back());
    for (int round = -1; round < kRounds; ++round) {
      for (std::size_t c = 0; c < callerCounts.size(); ++c) {
        for (int link = 0; link < 2; ++link) {
          const std::size_t callers = callerCounts[c];
          for (auto& h : perThread) h = LatencyHistogram();
          dt::IDummy& proxy = *links[link];
          const auto call = [&](std::size_t i) {
            const auto before = Clock::now();
            proxy.dummyMethod();
            perThread[i].Add(Clock::now() - before);
          };
          if (round < 0) {  // not counted
            Run(callers, call, duration);
            continue;
          }
          Tally& tally = tallies[2 * c + static_cast<std::size_t>(link)];
          tally.spinEnds.Start();
          server.Mark(true);
          const bench::SyscallCounter counter;  // before the callers start, who inherit it
          std::uint64_t atStart = 0;
          std::uint64_t atStop = 0;
          const RunResult run =
              Run(callers, call, duration,
                  {[&] { atStart = counter.Count(); }, [&] { atStop = counter.Count(); }});
          const Spent serverSide = server.Report();
          tally.spinEnds.Add();
          tally.rates.push_back(run.Rate());
          for (std::size_t i = 0; i < callers; ++i) tally.latency.Add(perThread[i]);
          tally.calls += run.calls;
          tally.clientSyscalls =
              !counter.Available() || tally.clientSyscalls < 0
                  ? -1
                  : tally.clientSyscalls + static_cast<long long>(atStop - atStart);
          tally.server.Add(serverSide);
        }
      }
    }

    // Negative: not counted.
    const auto perCall = [](long long syscalls, std::uint64_t calls) {
      return syscalls < 0 || calls == 0
                 ? -1.0
                 : static_cast<double>(syscalls) / static_cast<double>(calls);
    };
    const auto text = [](double perCall) {
      return perCall < 0 ? std::string("n/a") : Format("%.3f", perCall);
    };
    std::vector<std::vector<double>> rates[2];
    for (std::size_t c = 0; c < callerCounts.size(); ++c) {
      for (std::size_t link = 0; link < 2; ++link) {
        rates[link].push_back(tallies[2 * c + link].rates);
      }
    }
    WriteSpreads(options.out + "/callers.dat",
                 "callers shm_calls_per_s shm_lowest shm_highest socket_calls_per_s "
                 "socket_lowest socket_highest",
                 callerCounts, {&rates[0], &rates[1]});
    for (int link = 0; link < 2; ++link) {
      const bool shm = link == 0;
      const Tally& one = tallies[static_cast<std::size_t>(link)];
      for (std::size_t c = 0; c < callerCounts.size(); ++c) {
        const std::size_t callers = callerCounts[c];
        const Tally& t = tallies[2 * c + static_cast<std::size_t>(link)];
        const std::string what = std::string(names[link]) + ", " + std::to_string(callers) +
                                 (callers == 1 ? " caller" : " callers") + " on one connection, ";
        const double rate = Median(t.rates);
        const double p50 = t.latency.Quantile(0.5);
        if (callers == 1) {
          rows.Add(
              AbsoluteRow(what + "throughput", Spread(t.rates, "%.0f") + " calls/s", "", false));
          rows.Add(AbsoluteRow(what + "p50", Format("%.2f", p50) + " us", "", false));
        } else {
          rows.Add(RatioRow(what + "throughput", rate, Median(one.rates), "calls/s", "1 caller",
                            shm ? 1.5 : 0, false));
          rows.Add(RatioRow(what + "p50", p50, one.latency.Quantile(0.5), "us", "1 caller",
                            shm && callers == 4 ? 3.0 : 0, true));
        }
        // While cores are free a caller that finds its reply by spinning needs no system call.
        const bool goal = shm && (callers == 2 || callers == 4);
        const double client = perCall(t.clientSyscalls, t.calls);
        const double serverSide = perCall(t.server.syscalls, t.server.calls);
        const bool met = client >= 0 && serverSide >= 0 && client < 0.1 && serverSide < 0.1;
        std::string both = text(client);
        both += " / ";
        both += text(serverSide);
        rows.Add(AbsoluteRow(what + "system calls per call, client / server", both,
                             goal ? "< 0.1 each" : "", met));
        if (shm) {
          rows.Add(t.spinEnds.Row(what.substr(0, what.size() - 2),
                                  "in " + std::to_string(t.calls) + " calls"));
        }
      }
    }
    vorq::SetBackend(nullptr);
  }
}

// The cliff scan: shared-memory throughput with 8 to 512 connections, one calling thread each,
// against the raw thread-per-connection Unix server, in --scan-rounds rounds that each go
// through all the counts, so that a disturbance of the machine falls on one round of a count
// rather than on all of them. In each round and count the connections are opened, each side
// runs once uncounted and then once counted. Each count's figures are the median over the rounds
// with the lowest and highest in brackets; a rate below the lowest round of the count before is
// a cliff (a fall beyond the noise of the runs). The rates go to scan.dat in --out for the
// picture.
void RunScan(const Options& options, const std::string& program, Rows& rows) {
  const BenchFolder scratch;
  const std::string vorqEndpoint = "unix:" + scratch.path + "/vorq.sock";
  const std::vector<std::size_t> counts{8, 12, 16, 24, 32, 128, 512};
  const std::chrono::milliseconds duration(options.durationMs);
  {
    ServerProcess vorqServer(program, {"vorq", vorqEndpoint, scratch.runtimeDir});
    ServerProcess rawServer(program, {"raw", "unix:" + scratch.path + "/raw.sock"});
    const auto shmBackend =
        SocketBackendFor(vorqEndpoint, scratch.runtimeDir, vorq::LinkKind::SharedMemory);
    std::vector<std::vector<double>> shm(counts.size());
    std::vector<std::vector<double>> raw(counts.size());
    std::vector<std::vector<double>> ratios(counts.size());
    std::vector<SpinEnds> spinEnds(counts.size());
    for (long round = 0; round < options.scanRounds; ++round) {
      for (std::size_t c = 0; c < counts.size(); ++c) {
        const std::size_t connections = counts[c];
        const auto proxies = ConnectThrough(shmBackend, connections, true);
        std::vector<std::unique_ptr<bench::RawClient>> raws;
        for (std::size_t i = 0; i < connections; ++i) {
          raws.push_back(std::make_unique<bench::RawClient>(rawServer.Endpoint()));
        }
        std::optional<bench::CpuHog> hogs;
        if (options.hog) hogs.emplace();
        spinEnds[c].Start();
        const auto rates = AlternatingRuns(connections,
                                           {[&](std::size_t i) { raws[i]->Call(); },
                                            [&](std::size_t i) { proxies[i]->dummyMethod(); }},
                                           1, duration);
        spinEnds[c].Add();
        raw[c].push_back(rates[0][0]);
        shm[c].push_back(rates[1][0]);
        ratios[c].push_back(rates[0][0] > 0 ? rates[1][0] / rates[0][0] : 0);
      }
    }
    WriteSpreads(options.out + "/scan.dat",
                 "connections shm_calls_per_s shm_lowest shm_highest raw_calls_per_s raw_lowest "
                 "raw_highest",
                 counts, {&shm, &raw});
    const std::string label = "Shared memory scan" + HogNote(options) + ", ";
    const std::string rounds = std::to_string(options.scanRounds) + " rounds";
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const std::string what = label + std::to_string(counts[c]) + " connections";
      const double ratio = Median(ratios[c]);
      std::string row = "| " + what + " | " + Spread(shm[c], "%.0f") + " calls/s | ";
      row += Spread(raw[c], "%.0f") + " calls/s (raw Unix server, " + rounds + ") | ";
      row +=
          Spread(ratios[c], "%.2f") + "x | >= 4.0x | " + (ratio >= 4.0 ? "met" : "MISSED") + " |";
      rows.Add(row);
      rows.Add(spinEnds[c].Row(what, "the uncounted runs too"));
      if (c == 0) continue;
      const double lowest = *std::min_element(shm[c - 1].begin(), shm[c - 1].end());
      const double now = Median(shm[c]);
      const double before = Median(shm[c - 1]);
      rows.Add("| " + what + " against " + std::to_string(counts[c - 1]) + " | " +
               Format("%.0f", now) + " calls/s | " + Format("%.0f", before) + " calls/s (" +
               std::to_string(counts[c - 1]) + " connections; lowest round " +
               Format("%.0f", lowest) + ") | " + Format("%.2fx", before > 0 ? now / before : 0) +
               " | no cliff: >= lowest round before | " + (now >= lowest ? "met" : "MISSED") +
               " |");
    }
    vorq::SetBackend(nullptr);
  }
}

// With a busy process on every CPU (CpuHog), at the priority of this benchmark: a machine whose
// other programs use it fully. Throughput with 8 and 32 connections over shared memory against
// the socket link of the same server (the median of five alternating runs of each, after one of
// each not counted), and a single caller's latency over shared memory against the bare
// shared-memory ping-pong (p50) and the raw Unix ping-pong (p99), their blocks in turn round by
// round, a quarter of --rounds (three at least).
void RunHog(const Options& options, const std::string& program, Rows& rows) {
  const BenchFolder scratch;
  const std::string vorqEndpoint = "unix:" + scratch.path + "/vorq.sock";
  const std::string label = "Shared memory, CPU hog on every core, ";
  {
    // Forked first, while this process runs no thread of the runtime and holds no pipe of the
    // server processes, which the copy would keep open.
    bench::ShmPingPong bare;
    bench::ShmPingPongServer bareServer(bare, "");
    ServerProcess vorqServer(program, {"vorq", vorqEndpoint, scratch.runtimeDir});
    ServerProcess rawServer(program, {"raw", "unix:" + scratch.path + "/raw.sock"});
    const auto shmBackend =
        SocketBackendFor(vorqEndpoint, scratch.runtimeDir, vorq::LinkKind::SharedMemory);
    const auto socketBackend =
        SocketBackendFor(vorqEndpoint, scratch.runtimeDir, vorq::LinkKind::Socket);

    {
      const std::shared_ptr<dt::IDummy> proxy = ConnectThrough(shmBackend, 1, true)[0];
      bench::RawClient raw(rawServer.Endpoint());
      const std::function<void()> callVorq = [&proxy] { proxy->dummyMethod(); };
      const std::function<void()> callRaw = [&raw] { raw.Call(); };
      const std::function<void()> callBare = [&bare] { bare.Call(); };
      for (long i = 0; i < kWarmupCalls; ++i) {
        callVorq();
        callRaw();
        callBare();
      }
      const long rounds = std::max(3L, options.rounds / 4);
      const auto total = static_cast<std::size_t>(options.calls * rounds);
      std::vector<double> vorqSamples;
      std::vector<double> rawSamples;
      std::vector<double> bareSamples;
      vorqSamples.reserve(total);
      rawSamples.reserve(total);
      bareSamples.reserve(total);
      SpinEnds spinEnds;
      {
        const bench::CpuHog hogs;
        for (long round = 0; round < rounds; ++round) {
          TimeCalls(callRaw, options.calls, rawSamples);
          TimeCalls(callBare, options.calls, bareSamples);
          spinEnds.Start();
          TimeCalls(callVorq, options.calls, vorqSamples);
          spinEnds.Add();
        }
      }
      const Latency v = Summarise(vorqSamples);
      const Latency r = Summarise(rawSamples);
      const Latency b = Summarise(bareSamples);
      rows.Add(RatioRow(label + "dummyMethod p50", v.p50, b.p50, "us",
                        "bare shm ping-pong, same hog", 2.0, true));
      rows.Add(RatioRow(label + "dummyMethod p99", v.p99, r.p99, "us",
                        "raw Unix ping-pong, same hog", 0.3, true));
      rows.Add(spinEnds.Row(label + "dummyMethod",
                            "in " + std::to_string(options.calls * rounds) + " calls"));
    }

    const std::chrono::milliseconds duration(options.durationMs);
    for (const std::size_t connections : {std::size_t{8}, std::size_t{32}}) {
      const auto shm = ConnectThrough(shmBackend, connections, true);
      const auto sock = ConnectThrough(socketBackend, connections, false);
      const bench::CpuHog hogs;
      const auto rates = AlternatingRuns(connections,
                                         {[&](std::size_t i) { sock[i]->dummyMethod(); },
                                          [&](std::size_t i) { shm[i]->dummyMethod(); }},
                                         5, duration);
      rows.Add(RatioRow(label + "throughput, " + std::to_string(connections) + " connections",
                        Median(rates[1]), Median(rates[0]), "calls/s", "socket link, same hog", 1.0,
                        false));
    }
    vorq::SetBackend(nullptr);
  }
}

// The worst calls of one shared-memory connection: 1 and 4 callers on it call dummyMethod for
// five runs of --duration-ms each, and the rows give the p99, the p99.9 and the longest call
// of all their calls, with the lowest and highest of the runs' longest in brackets. A call that
// waits for a thread to be woken (a loop thread gone to its doorbell, a caller asleep on its
// reply) or for a CPU shows here long before it moves the p50; one run's longest is noise, so
// the figure is the runs' spread.
void RunWorst(const Options& options, const std::string& program, Rows& rows) {
  const BenchFolder scratch;
  const std::string vorqEndpoint = "unix:" + scratch.path + "/vorq.sock";
  const std::string label = "Shared memory" + HogNote(options);
  const std::chrono::milliseconds duration(options.durationMs);
  ServerProcess server(program, {"vorq", vorqEndpoint, scratch.runtimeDir});
  const auto backend =
      SocketBackendFor(vorqEndpoint, scratch.runtimeDir, vorq::LinkKind::SharedMemory);
  const std::shared_ptr<dt::IDummy> proxy = ConnectThrough(backend, 1, true)[0];
  for (long i = 0; i < kWarmupCalls; ++i) proxy->dummyMethod();
  std::optional<bench::CpuHog> hogs;
  if (options.hog) hogs.emplace();
  for (const std::size_t callers : {std::size_t{1}, std::size_t{4}}) {
    LatencyHistogram all;
    std::vector<double> longest;  // each run's, microseconds
    std::vector<LatencyHistogram> perThread(callers);
    std::vector<Clock::duration> perThreadLongest(callers);
    constexpr int kRuns = 5;
    for (int round = 0; round < kRuns; ++round) {
      for (auto& h : perThread) h = LatencyHistogram();
      std::fill(perThreadLongest.begin(), perThreadLongest.end(), Clock::duration::zero());
      Run(
          callers,
          [&](std::size_t i) {
            const auto before = Clock::now();
            proxy->dummyMethod();
            const auto took = Clock::now() - before;
            perThread[i].Add(took);
            perThreadLongest[i] = std::max(perThreadLongest[i], took);
          },
          duration);
      for (const auto& h : perThread) all.Add(h);
      const Clock::duration run =
          *std::max_element(perThreadLongest.begin(), perThreadLongest.end());
      longest.push_back(std::chrono::duration<double, std::micro>(run).count());
    }
    const std::string what = label + ", " + std::to_string(callers) +
                             (callers == 1 ? " caller" : " callers") +
                             " on one connection, p99 / p99.9 / longest call";
    const double worst = *std::max_element(longest.begin(), longest.end());
    rows.Add(AbsoluteRow(what,
                         Format("%.2f", all.Quantile(0.99)) + " / " +
                             Format("%.2f", all.Quantile(0.999)) + " / " + Format("%.1f", worst) +
                             " us (runs' longest " + Spread(longest, "%.1f") + ", " +
                             std::to_string(kRuns) + " runs)",
                         "", false));
  }
  vorq::SetBackend(nullptr);
}

// The server at scale, over the Unix link. Opening 1,000 connections (connect, handshake, first
// call) is timed against the raw server, best of three each. Then 10,000 connections that have
// made their first call sit idle: the threads and resident memory they cost the server and the
// client, the p50 of one caller beside them against the same caller with none, and the server's
// memory once they have closed.
void RunScale(const Options& options, const std::string& program, Rows& rows) {
  const BenchFolder scratch;
  const std::string& folder = scratch.path;
  const std::string& runtimeDir = scratch.runtimeDir;
  const std::string vorqEndpoint = "unix:" + folder + "/vorq.sock";
  {
    ServerProcess vorqServer(program, {"vorq", vorqEndpoint, runtimeDir});
    ServerProcess rawServer(program, {"raw", "unix:" + folder + "/raw.sock"});
    UseSocketBackend(vorqEndpoint, runtimeDir, vorq::LinkKind::Socket);
    const auto seconds = [](Clock::time_point since) {
      return std::chrono::duration<double>(Clock::now() - since).count();
    };
    // Until the server holds `connections` connection ends, or a while has passed.
    const auto settle = [&](long long connections) {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (vorqServer.SizeNow().connections != connections && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };

    constexpr std::size_t kOpened = 1000;
    double vorqOpen = 1e9;
    double rawOpen = 1e9;
    for (int repeat = 0; repeat < 3; ++repeat) {
      {
        std::vector<std::unique_ptr<bench::RawClient>> raws;
        raws.reserve(kOpened);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < kOpened; ++i) {
          raws.push_back(std::make_unique<bench::RawClient>(rawServer.Endpoint()));
          raws.back()->Call();
        }
        rawOpen = std::min(rawOpen, seconds(start));
      }
      {
        std::vector<std::shared_ptr<dt::IDummy>> proxies;
        proxies.reserve(kOpened);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < kOpened; ++i) {
          proxies.push_back(dt::IDummy::Connect());
          proxies.back()->dummyMethod();
        }
        vorqOpen = std::min(vorqOpen, seconds(start));
      }
      settle(0);
    }
    rows.Add(RatioRow("Unix opening 1,000 connections (connect, handshake, first call)",
                      vorqOpen * 1e3, rawOpen * 1e3, "ms", "raw server", 2.0, true));

    std::shared_ptr<dt::IDummy> active = dt::IDummy::Connect();
    const std::function<void()> call = [&active] { active->dummyMethod(); };
    for (long i = 0; i < kWarmupCalls; ++i) call();
    const auto calls = static_cast<std::size_t>(options.calls * 4);
    std::vector<double> quiet;
    std::vector<double> busy;
    quiet.reserve(2 * calls);
    busy.reserve(calls);
    TimeCalls(call, static_cast<long>(calls), quiet);
    const auto idle = static_cast<std::size_t>(options.idle);
    const ServerProcess::Size serverBefore = vorqServer.SizeNow();
    const bench::ProcessSize clientBefore = bench::ProcessSizeNow();
    ServerProcess::Size serverOpen;
    bench::ProcessSize clientOpen;
    {
      std::vector<std::shared_ptr<dt::IDummy>> proxies;
      proxies.reserve(idle);
      for (std::size_t i = 0; i < idle; ++i) {
        proxies.push_back(dt::IDummy::Connect());
        proxies.back()->dummyMethod();
      }
      settle(serverBefore.connections + static_cast<long long>(idle));
      serverOpen = vorqServer.SizeNow();
      clientOpen = bench::ProcessSizeNow();
      for (long i = 0; i < kWarmupCalls; ++i) call();
      TimeCalls(call, static_cast<long>(calls), busy);
    }
    settle(serverBefore.connections);
    // What the closed connections leave is measured once the server has had a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ServerProcess::Size serverAfter = vorqServer.SizeNow();
    TimeCalls(call, static_cast<long>(calls), quiet);
    active.reset();

    const std::string count = std::to_string(idle);
    const auto kib = [](long kb) { return static_cast<double>(kb); };
    rows.Add(RatioRow("Unix server threads, " + count + " idle connections",
                      static_cast<double>(serverOpen.threads),
                      static_cast<double>(serverBefore.threads), "threads", "no idle connections",
                      1.0, true));
    const double serverPer =
        (kib(serverOpen.residentKb) - kib(serverBefore.residentKb)) / static_cast<double>(idle);
    rows.Add("| Unix server resident memory per idle connection (" + count + ") | " +
             Format("%.2f", serverPer) + " KiB | - | - | <= 16 KiB | " +
             (serverPer <= 16 ? "met" : "MISSED") + " |");
    const double leftKb = kib(serverAfter.residentKb) - kib(serverBefore.residentKb);
    rows.Add("| Unix server resident memory after the " + count + " closed | " +
             Format("%.1f", kib(serverAfter.residentKb) / 1024) + " MiB | " +
             Format("%.1f", kib(serverBefore.residentKb) / 1024) + " MiB (before they opened) | " +
             Format("%+.2f MiB", leftKb / 1024) + " | within 2 MB | " +
             (leftKb * 1024 <= 2e6 ? "met" : "MISSED") + " |");
    const double clientPer =
        (kib(clientOpen.residentKb) - kib(clientBefore.residentKb)) / static_cast<double>(idle);
    rows.Add("| Unix client resident memory per open connection (" + count + ") | " +
             Format("%.2f", clientPer) + " KiB | - | - | <= 16 KiB | " +
             (clientPer <= 16 ? "met" : "MISSED") + " |");
    const Latency withIdle = Summarise(busy);
    const Latency alone = Summarise(quiet);
    rows.Add(RatioRow("Unix dummyMethod p50 beside " + count + " idle connections", withIdle.p50,
                      alone.p50, "us", "no idle connections", 1.1, true));
    vorq::SetBackend(nullptr);
  }
}

// The parts, in the order they run.
constexpr const char* kParts[] = {"inprocess", "unix",  "shm", "callers", "scan",
                                  "hog",       "worst", "tcp", "scale"};
std::string PartList() {
  std::string list;
  for (const char* part : kParts) list += (list.empty() ? "" : ", ") + std::string(part);
  return list;
}

// nullopt: go on; otherwise the code to exit with at once.
std::optional<int> Parse(int argc, char** argv, Options& options) {
  long clientCpu = -1;
  long serverCpu = -1;
  cli::Parser parser("bench-calls", project::kVersion);
  parser
      .Number("calls", "N", "timed calls per block, one raw and one runtime block a round (5000)",
              100, 10000000, options.calls)
      .Number("rounds", "R", "rounds per transport (20)", 1, 100, options.rounds)
      .Number("duration-ms", "D", "length of one throughput run (700)", 10, 60000,
              options.durationMs)
      // A part of another name would run nothing and look like a success.
      .Value("only", "WHAT", "run one part only: " + PartList(),
             [&options](const std::string& value) {
               if (std::find(std::begin(kParts), std::end(kParts), value) == std::end(kParts)) {
                 return "\"" + value + "\" is not one of " + PartList();
               }
               options.only = value;
               return std::string();
             })
      .Number("idle", "N", "idle connections of the scale part (10000)", 1, 1000000, options.idle)
      .Number("scan-rounds", "R", "rounds of the scan part (3)", 1, 100, options.scanRounds)
      .Flag("hog",
            "a busy process on every CPU while the unix, shm, tcp, scan and worst parts measure",
            options.hog)
      .Value("pin", "A,B", "bind client to CPU A and servers to CPU B for the latency blocks",
             [&](const std::string& value) {
               const auto comma = value.find(',');
               const auto a = cli::ParseNumber(value.substr(0, comma), 0, CPU_SETSIZE - 1);
               const auto b = comma == std::string::npos
                                  ? std::nullopt
                                  : cli::ParseNumber(value.substr(comma + 1), 0, CPU_SETSIZE - 1);
               if (!a || !b) {
                 return "\"" + value + "\" is not two CPU numbers from 0 to " +
                        std::to_string(CPU_SETSIZE - 1) + " with a comma between them";
               }
               clientCpu = *a;
               serverCpu = *b;
               return std::string();
             })
      .Text("out", "DIR", "where the data of the pictures go (.)", options.out)
      .Text("rows", "FILE", "write the summary as markdown table rows", options.rows);
  const std::optional<int> code = parser.Parse(argc, argv);
  options.clientCpu = static_cast<int>(clientCpu);
  options.serverCpu = static_cast<int>(serverCpu);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> code = Parse(argc, argv, options)) return *code;
  ::signal(SIGPIPE, SIG_IGN);
  bench::RaiseDescriptorLimit();
  const std::string program = ProgramFolder(argv[0]) + "/bench-server";
  Rows rows;
  try {
    if (options.only.empty() || options.only == "inprocess") RunInProcess(options, rows);
    if (options.only.empty() || options.only == "unix")
      RunTransport(options, program, "unix", rows);
    if (options.only.empty() || options.only == "shm") RunSharedMemory(options, program, rows);
    if (options.only.empty() || options.only == "callers") RunCallers(options, program, rows);
    if (options.only.empty() || options.only == "scan") RunScan(options, program, rows);
    if (options.only.empty() || options.only == "hog") RunHog(options, program, rows);
    if (options.only.empty() || options.only == "worst") RunWorst(options, program, rows);
    if (options.only.empty() || options.only == "tcp") RunTransport(options, program, "tcp", rows);
    if (options.only.empty() || options.only == "scale") RunScale(options, program, rows);
    rows.Write(options.rows);
  } catch (const std::exception& e) {
    std::cerr << "bench-calls: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
