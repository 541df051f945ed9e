// What a call of a module made by idlc costs beside dummyMethod: Agenda::parse, a String in and a
// DateTime out, against dummyMethod over the same link in the same run, and the extra bytes of
// its request and reply against what the same bytes cost a bare socket ping-pong. Over the
// in-process link, a Unix socket, shared memory beside it and TCP; allocations counted on both
// ends.
//
//   bench-idl-calls [--calls N] [--rounds R] [--pin A,B|auto|none] [--rows FILE]
//                   [--only in-process|unix|shm|tcp]
//                                                the client (rows of the table to FILE or
//                                                standard output); starts its server as
//   bench-idl-calls serve                        the server: offers DATETIME and AGENDA where
//                                                the environment says, answers "mark",
//                                                "report" (allocations since the mark) and
//                                                "pin CPU" / "unpin" on stdin
//
// The goal: parse's p50 within 1.1 times dummyMethod's plus what its extra bytes cost the raw
// ping-pong (18 and 9 bytes a call for dummyMethod's frames, 41 and 33 for parse's).
//
// The calls are timed in blocks that take turns (R rounds, each with one block of N calls of
// every kind, in an order that rotates from round to round), and a figure is the median of its
// blocks' p50s. dummyMethod and parse go over two connections, each served by a thread of its
// own; left to the scheduler, which of the two lands on a CPU close to the client's decides more
// than parse's work does. So, unless told otherwise, every thread of the client process runs on
// one CPU and every thread of the server (and the raw ping-pong's server thread) on another, the
// two least busy when the link's part starts: both calls then see the same placement. Each block
// begins with calls that are not timed, long enough for the connection timed before it to stop
// spinning and for this one's server thread to be awake.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agenda/interfaces.hpp"
#include "allocationcounter.hpp"
#include "childprocess.hpp"
#include "countingdummy.hpp"
#include "datetime/module.hpp"
#include "pinning.hpp"
#include "vorq/backend.hpp"
#include "vorq/socketbackend.hpp"

namespace vorq = kov::proglibs::vorq;
namespace agenda = kov::iface::agenda;
namespace dt = kov::iface::datetime;

namespace {

using Clock = std::chrono::steady_clock;

// The agenda the benchmark's server offers: parse does no parsing, so that what is measured is
// the call, not the implementation; its result is a DateTime made for the reply, as any would be.
class BenchAgenda final : public agenda::IAgenda {
 public:
  std::shared_ptr<agenda::IEntry> add(const std::string& /*title*/, const dt::DateTime& /*when*/,
                                      std::uint8_t /*priority*/) override {
    return nullptr;
  }
  int count() override { return 0; }
  dt::DateTime whenOf(std::shared_ptr<agenda::IEntry> /*entry*/) override { return parsed_; }
  void remove(std::shared_ptr<agenda::IEntry> /*entry*/) override {}
  std::string describe(const dt::DateTime& /*when*/) override { return {}; }
  dt::DateTime parse(const std::string& /*text*/) override { return parsed_; }

  static void Offer(std::shared_ptr<BenchAgenda> instance) { RegisterServer(std::move(instance)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  const dt::DateTime parsed_{2024, 3, 7, 9, 5, 0};
};

// The text parse gets: 19 bytes, past the short-string buffer of std::string, as dates are.
const std::string kDateText = "2024-03-07 09:05:00";
// Frame header (9) + call header (9), then for parse the String (4 + 19); the replies: a frame
// header, and for parse the DateTime's 24 bytes.
constexpr std::size_t kDummyRequest = 18, kDummyReply = 9;
constexpr std::size_t kParseRequest = 18 + 4 + 19, kParseReply = 9 + 24;

// A bare ping-pong of frames of given sizes: the first 4 bytes of a request say how many follow
// the 9-byte header; the server answers each with a frame of its reply size. A thread a
// connection, blocking reads and writes.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t put = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

class RawEcho {
 public:
  // "unix:PATH" or "tcp:127.0.0.1:0".
  explicit RawEcho(const std::string& endpoint) : unix_(endpoint.rfind("unix:", 0) == 0) {
    listen_ = ::socket(unix_ ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    if (unix_) {
      path_ = endpoint.substr(5);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      ::unlink(path_.c_str());
      if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("raw: cannot bind " + path_);
      }
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("raw: cannot bind loopback");
      }
      socklen_t length = sizeof address;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    ::listen(listen_, 16);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        served_.push_back({fd, std::thread(Serve, fd)});
      }
    });
  }
  ~RawEcho() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    for (auto& [fd, thread] : served_) {
      ::shutdown(fd, SHUT_RDWR);
      thread.join();
      ::close(fd);
    }
    if (unix_) ::unlink(path_.c_str());
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  int Connect() const {
    const int fd = ::socket(unix_ ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    int ok = -1;
    if (unix_) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (ok != 0) throw std::runtime_error("raw: cannot connect");
    return fd;
  }

  // Binds the threads that serve connections so far to `cpu`, or to every CPU for -1.
  void Pin(int cpu) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (cpu < 0 || c == cpu) CPU_SET(c, &cpus);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& served : served_) {
      ::pthread_setaffinity_np(served.thread.native_handle(), sizeof cpus, &cpus);
    }
  }

 private:
  // The reply's size rides in the request's second word (the request id's place). The socket is
  // closed by the destructor, once this thread has ended.
  static void Serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
      std::uint8_t header[9];
      if (!ReadAll(fd, header, sizeof header)) break;
      std::uint32_t payload = 0, reply = 0;
      std::memcpy(&payload, header, 4);
      std::memcpy(&reply, header + 4, 4);
      if (payload > buffer.size() || reply > buffer.size() ||
          !ReadAll(fd, buffer.data(), payload) || !WriteAll(fd, buffer.data(), reply)) {
        break;
      }
    }
  }

  struct Served {
    int fd;
    std::thread thread;
  };

  bool unix_;
  std::string path_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::mutex mutex_;
  std::vector<Served> served_;
  std::thread acceptor_;
};

struct FrameSizes {
  std::size_t request;
  std::size_t reply;
};

// One call of `request` bytes out and `reply` bytes back.
std::function<void()> RawCall(int fd, FrameSizes sizes) {
  const std::size_t request = sizes.request;
  const std::size_t reply = sizes.reply;
  auto frame = std::make_shared<std::vector<std::uint8_t>>(request, 0);
  const auto payload = static_cast<std::uint32_t>(request - 9);
  const auto answer = static_cast<std::uint32_t>(reply);
  std::memcpy(frame->data(), &payload, 4);
  std::memcpy(frame->data() + 4, &answer, 4);
  auto back = std::make_shared<std::vector<std::uint8_t>>(reply);
  return [fd, frame, back] {
    if (!WriteAll(fd, frame->data(), frame->size()) || !ReadAll(fd, back->data(), back->size())) {
      throw std::runtime_error("raw: the peer went away");
    }
  };
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// One kind of call and the p50 of each of its timed blocks.
struct Kind {
  std::function<void()> call;
  std::vector<double> p50s;
  double P50() const { return Median(p50s); }
};

struct BlockPlan {
  long calls;    // timed, a block
  long untimed;  // before them, a block
  int rounds;    // of one block of every kind each
};

// The rounds of blocks, the kinds' order rotating by one from round to round, so that each
// takes every place as often and a disturbance of the machine that lasts a while falls on all
// of them alike.
void Blocks(const std::vector<Kind*>& kinds, const BlockPlan& plan) {
  std::vector<double> us(static_cast<std::size_t>(plan.calls));
  for (int round = 0; round < plan.rounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      Kind& kind = *kinds[(k + static_cast<std::size_t>(round)) % kinds.size()];
      for (long i = 0; i < plan.untimed; ++i) kind.call();
      for (double& sample : us) {
        const auto start = Clock::now();
        kind.call();
        sample = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      }
      kind.p50s.push_back(Median(us));
    }
  }
}

// The lowest and highest of the rounds' ratios of `value` to `baseline`, block by block.
std::pair<double, double> RatioSpread(const Kind& value, const Kind& baseline) {
  double low = 0, high = 0;
  for (std::size_t i = 0; i < value.p50s.size() && i < baseline.p50s.size(); ++i) {
    const double ratio = baseline.p50s[i] > 0 ? value.p50s[i] / baseline.p50s[i] : 0.0;
    low = i == 0 ? ratio : std::min(low, ratio);
    high = i == 0 ? ratio : std::max(high, ratio);
  }
  return {low, high};
}

// Binds every thread of this process to `cpu`, or to every CPU for -1. A thread that ends
// meanwhile is no matter; false only when the calling thread could not be bound.
bool BindEveryThread(int cpu) {
  if (!bench::BindToCpu(0, cpu)) return false;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    bench::BindToCpu(static_cast<pid_t>(std::stol(task.path().filename().string())), cpu);
  }
  return true;
}

// Busy and total ticks of every CPU so far, from /proc/stat, by CPU number.
std::vector<std::pair<unsigned long long, unsigned long long>> CpuTicks() {
  std::vector<std::pair<unsigned long long, unsigned long long>> ticks;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    unsigned cpu = 0;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, soft = 0,
                       steal = 0;
    if (std::sscanf(line.c_str(), "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user,
                    &nice, &system, &idle, &iowait, &irq, &soft, &steal) != 9) {
      continue;
    }
    if (ticks.size() <= cpu) ticks.resize(cpu + 1);
    const unsigned long long busy = user + nice + system + irq + soft + steal;
    ticks[cpu] = {busy, busy + idle + iowait};
  }
  return ticks;
}

// Where the client's and the server's threads run: -1 for either, left to the scheduler.
struct Placement {
  int client = -1;
  int server = -1;
};

// The two CPUs of `allowed` that were least busy over the last moment, the idlest for the
// client; no placement when fewer than two may be used.
Placement IdlestCpus(const cpu_set_t& allowed) {
  const auto before = CpuTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = CpuTicks();
  std::vector<std::pair<double, int>> load;
  for (std::size_t cpu = 0; cpu < before.size() && cpu < after.size(); ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const double total = static_cast<double>(after[cpu].second - before[cpu].second);
    const double busy = static_cast<double>(after[cpu].first - before[cpu].first);
    load.emplace_back(total > 0 ? busy / total : 1.0, static_cast<int>(cpu));
  }
  if (load.size() < 2) return {};
  std::sort(load.begin(), load.end());
  return {load[0].second, load[1].second};
}

double AllocationsPerCall(const std::function<void()>& call, long calls) {
  const std::uint64_t before = bench::AllocationCount();
  for (long i = 0; i < calls; ++i) call();
  return static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(calls);
}

int Serve() {
  auto dummy = std::make_shared<examples::CountingDummy>();
  auto service = std::make_shared<BenchAgenda>();
  vorq::SetBackend(vorq::MakeSocketBackend(vorq::Settings::FromEnvironment()));
  examples::CountingDummy::Offer(dummy);
  BenchAgenda::Offer(service);
  std::cout << "ready" << std::endl;
  std::uint64_t mark = bench::AllocationCount();
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    if (command == "mark") {
      mark = bench::AllocationCount();
      std::cout << "ok" << std::endl;
    } else if (command == "report") {
      std::cout << "allocs " << bench::AllocationCount() - mark << std::endl;
    } else if (command.rfind("pin ", 0) == 0 || command == "unpin") {
      const bool bound = BindEveryThread(command == "unpin" ? -1 : std::stoi(command.substr(4)));
      std::cout << (bound ? "ok" : "refused") << std::endl;
    }
  }
  BenchAgenda::Withdraw();
  examples::CountingDummy::Withdraw();
  vorq::SetBackend(nullptr).reset();
  return 0;
}

struct Link {
  const char* name;
  const char* option;    // its name for --only
  const char* endpoint;  // VORQ_ENDPOINT; nullptr: in-process
  const char* link;      // VORQ_LINK
};

// Rows of the benchmarks' table (scripts/bench.sh): measure, this, baseline, ratio, goal.
std::ostream* gRows = &std::cout;

void Row(const std::string& measure, const std::string& value, const std::string& baseline,
         const std::string& ratio, const std::string& goal, bool met) {
  const char* verdict = goal.empty() ? "" : met ? "met" : "MISSED";
  *gRows << "| " << measure << " | " << value << " | " << baseline << " | " << ratio << " | "
         << goal << " | " << verdict << " |" << std::endl;
}

std::string Us(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f us", value);
  return text;
}

std::string Allocs(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

struct Options {
  long calls = 2000;  // timed calls a block
  int rounds = 15;
  std::string only;
  bool autoPin = true;  // the two least busy CPUs, chosen anew for each link
  Placement pin;        // or these, when not autoPin
  cpu_set_t allowed{};  // the CPUs the program may use
};

int Measure(const char* self, const Options& options) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench-idl-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  ::setenv("VORQ_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  const Link links[] = {{"in-process", "in-process", nullptr, ""},
                        {"Unix", "unix", "", "socket"},
                        {"shared memory", "shm", "", ""},
                        {"TCP", "tcp", "tcp:127.0.0.1:0", "socket"}};
  // Long enough, at 200 calls, for the connection of the block before to stop spinning (its
  // spin lasts microseconds) and for this one's server thread to be awake and spinning.
  constexpr long kUntimed = 200;
  double unixExtra = 0;
  for (const Link& link : links) {
    // The shared-memory goal takes the bytes' price from the Unix part: alone, it has none.
    if (!options.only.empty() && options.only != link.option) continue;
    std::unique_ptr<examples::ChildProcess> server;
    std::shared_ptr<examples::CountingDummy> localDummy;
    std::shared_ptr<BenchAgenda> localAgenda;
    if (link.endpoint == nullptr) {
      vorq::SetBackend(vorq::MakeInProcessBackend());
      localDummy = std::make_shared<examples::CountingDummy>();
      localAgenda = std::make_shared<BenchAgenda>();
      examples::CountingDummy::Offer(localDummy);
      BenchAgenda::Offer(localAgenda);
    } else {
      ::setenv("VORQ_ENDPOINT", link.endpoint, 1);
      ::setenv("VORQ_LINK", link.link, 1);
      server = std::make_unique<examples::ChildProcess>(
          std::vector<std::string>{self, "serve"},
          examples::ChildProcess::Options{{}, examples::ChildProcess::Output::Stdout, true});
      if (server->NextLine(Clock::now() + std::chrono::seconds(10)) != "ready") {
        std::cerr << "bench-idl-calls: the server did not start\n";
        return 1;
      }
      vorq::SetBackend(vorq::MakeSocketBackend(vorq::Settings::FromEnvironment()));
    }
    const std::shared_ptr<dt::IDummy> dummy = dt::IDummy::Connect();
    const std::shared_ptr<agenda::IAgenda> agendaProxy = agenda::IAgenda::Connect();
    const std::function<void()> callDummy = [&dummy] { dummy->dummyMethod(); };
    const std::function<void()> callParse = [&agendaProxy] {
      if (agendaProxy->parse(kDateText).getDay() != 7) throw std::runtime_error("wrong date");
    };
    std::unique_ptr<RawEcho> raw;
    int rawFd = -1;
    const bool socketLink = link.endpoint != nullptr && std::string(link.link) == "socket";
    Kind d{callDummy, {}}, p{callParse, {}}, rs, rl;
    std::vector<Kind*> kinds = {&d, &p};
    if (socketLink) {
      raw = std::make_unique<RawEcho>(std::string(link.endpoint).empty()
                                          ? "unix:" + dir + "/raw.sock"
                                          : std::string("tcp:127.0.0.1:0"));
      rawFd = raw->Connect();
      rs.call = RawCall(rawFd, {kDummyRequest, kDummyReply});
      rl.call = RawCall(rawFd, {kParseRequest, kParseReply});
      kinds.push_back(&rs);
      kinds.push_back(&rl);
    }
    for (Kind* kind : kinds) {
      for (int warm = 0; warm < 2000; ++warm) kind->call();
    }

    // Every thread of each side on its own CPU; the server's threads made later inherit its.
    // Both sides or neither.
    const Placement placement = options.autoPin ? IdlestCpus(options.allowed) : options.pin;
    bool pinned = placement.client >= 0 && BindEveryThread(placement.client);
    if (pinned && server) {
      server->Write("pin " + std::to_string(placement.server) + "\n");
      pinned = server->NextLine(Clock::now() + std::chrono::seconds(10)) == "ok";
      if (!pinned) BindEveryThread(-1);
    }
    if (pinned && raw) raw->Pin(placement.server);
    Blocks(kinds, {options.calls, kUntimed, options.rounds});
    BindEveryThread(-1);
    if (server) {
      server->Write("unpin\n");
      server->NextLine(Clock::now() + std::chrono::seconds(10));
    }
    if (raw) raw->Pin(-1);

    const std::string name = link.name;
    const auto [low, high] = RatioSpread(p, d);
    char spread[64];
    std::snprintf(spread, sizeof spread, "%.2f (%.2f-%.2f)x", d.P50() > 0 ? p.P50() / d.P50() : 0.0,
                  low, high);
    std::string how = ", median of " + std::to_string(options.rounds) + " blocks";
    if (!pinned) {
      how += ", not pinned";
    } else {
      // In one process there is no server to place.
      how += ", pinned " + std::to_string(placement.client) +
             (server ? "/" + std::to_string(placement.server) : std::string());
    }
    if (link.endpoint == nullptr) {
      // No bytes travel in one process: what parse adds is the codecs' work and the DateTime's
      // own allocation, which bench-values measures on their own. No goal here.
      Row(name + " parse(String) -> DateTime p50", Us(p.P50()),
          Us(d.P50()) + " (dummyMethod" + how + ")", spread, "", true);
    } else {
      // Over shared memory the bytes are copied, not sent: the bare socket's price for them is
      // an upper bound there, and the Unix figure is used.
      if (socketLink && std::string(link.endpoint).empty())
        unixExtra = std::max(0.0, rl.P50() - rs.P50());
      const double extra = socketLink ? std::max(0.0, rl.P50() - rs.P50()) : unixExtra;
      const double goal = 1.1 * d.P50() + extra;
      Row(name + " parse(String) -> DateTime p50", Us(p.P50()),
          Us(d.P50()) + " (dummyMethod" + how + ")" +
              (socketLink ? ", raw " + Us(rs.P50()) + " -> " + Us(rl.P50()) + " for the bytes"
                          : ""),
          spread, "<= 1.1x + bytes = " + Us(goal), p.P50() <= goal);
    }

    constexpr long counted = 2000;
    if (server) {
      server->Write("mark\n");
      server->NextLine(Clock::now() + std::chrono::seconds(10));
    }
    const double dummyClient = AllocationsPerCall(callDummy, counted);
    std::string dummyServer, parseServer;
    if (server) {
      server->Write("report\nmark\n");
      dummyServer = server->NextLine(Clock::now() + std::chrono::seconds(10)).value_or("");
      server->NextLine(Clock::now() + std::chrono::seconds(10));
    }
    const double parseClient = AllocationsPerCall(callParse, counted);
    if (server) {
      server->Write("report\n");
      parseServer = server->NextLine(Clock::now() + std::chrono::seconds(10)).value_or("");
    }
    const auto perCall = [](const std::string& report) {
      return report.rfind("allocs ", 0) == 0
                 ? Allocs(std::stod(report.substr(7)) / static_cast<double>(counted))
                 : std::string("?");
    };
    Row(name + " allocations per call, " + (server ? "client" : "both ends"),
        Allocs(parseClient) + " (parse)", Allocs(dummyClient) + " (dummyMethod)", "-", "", true);
    if (server) {
      Row(name + " allocations per call, server", perCall(parseServer) + " (parse)",
          perCall(dummyServer) + " (dummyMethod)", "-", "", true);
    }

    if (rawFd >= 0) ::close(rawFd);
    raw.reset();
    if (server) {
      server->Write("quit\n");
      server->Wait(std::chrono::seconds(10));
    } else {
      BenchAgenda::Withdraw();
      examples::CountingDummy::Withdraw();
    }
    vorq::SetBackend(nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // A goal missed is a row of the table, not a failure of the program: scripts/bench.sh runs
  // every part and prints what it found.
  return 0;
}

// "A,B": two CPU numbers, different, that this process may use.
std::optional<Placement> ParsePin(const std::string& value, const cpu_set_t& allowed) {
  int client = -1, server = -1;
  char end = 0;
  if (std::sscanf(value.c_str(), "%d,%d%c", &client, &server, &end) != 2 || client < 0 ||
      server < 0 || client >= CPU_SETSIZE || server >= CPU_SETSIZE || client == server ||
      !CPU_ISSET(client, &allowed) || !CPU_ISSET(server, &allowed)) {
    return std::nullopt;
  }
  return Placement{client, server};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return Serve();
  Options options;
  CPU_ZERO(&options.allowed);
  ::sched_getaffinity(0, sizeof options.allowed, &options.allowed);
  // Static: the rows' stream outlives every use of gRows.
  static std::ofstream rows;
  const auto usage = [] {
    std::cerr << "usage: bench-idl-calls [--calls N] [--rounds R] [--pin A,B|auto|none]"
                 " [--rows FILE] [--only in-process|unix|shm|tcp] | serve\n";
    return 2;
  };
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[i + 1];
    if (arg == "--calls" || arg == "--rounds") {
      char* end = nullptr;
      const long number = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || number < 1 || number > 10000000) {
        std::cerr << "bench-idl-calls: " << arg << " wants a number from 1 to 10000000, not \""
                  << value << "\"\n";
        return 2;
      }
      if (arg == "--calls") {
        options.calls = number;
      } else {
        options.rounds = static_cast<int>(std::min(number, 1000L));
      }
    } else if (arg == "--only") {
      if (value != "in-process" && value != "unix" && value != "shm" && value != "tcp") {
        std::cerr << "bench-idl-calls: \"" << value
                  << "\" is not one of in-process, unix, shm, tcp\n";
        return 2;
      }
      options.only = value;
    } else if (arg == "--pin") {
      options.autoPin = value == "auto";
      if (value != "auto" && value != "none") {
        const std::optional<Placement> pin = ParsePin(value, options.allowed);
        if (!pin) {
          std::cerr << "bench-idl-calls: \"" << value
                    << "\" is not auto, none or two different CPUs this process may use, with a "
                       "comma between them\n";
          return 2;
        }
        options.pin = *pin;
      }
    } else if (arg == "--rows") {
      rows.open(value);
      if (!rows) {
        std::cerr << "bench-idl-calls: cannot write " << value << "\n";
        return 1;
      }
      gRows = &rows;
    } else {
      return usage();
    }
  }
  try {
    return Measure(argv[0], options);
  } catch (const std::exception& e) {
    std::cerr << "bench-idl-calls: " << e.what() << "\n";
    return 1;
  }
}
