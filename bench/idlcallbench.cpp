// What a call of a module made by idlc costs beside dummyMethod: Agenda::parse, a String in and a
// DateTime out, against dummyMethod over the same link in the same run, and the extra bytes of
// its request and reply against what the same bytes cost a bare socket ping-pong. Over the
// in-process link, a Unix socket, shared memory beside it and TCP; allocations counted on both
// ends.
//
//   bench-idl-calls [--calls N] [--rounds R] [--rows FILE] [--only in-process|unix|shm|tcp]
//                                                the client (rows of the table to FILE or
//                                                standard output); starts its server as
//   bench-idl-calls serve                        the server: offers DATETIME and AGENDA where
//                                                the environment says, answers "mark" and
//                                                "report" (allocations since the mark) on stdin
//
// The goal: parse's p50 within 1.1 times dummyMethod's plus what its extra bytes cost the raw
// ping-pong (18 and 9 bytes a call for dummyMethod's frames, 41 and 33 for parse's).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agenda/interfaces.hpp"
#include "allocationcounter.hpp"
#include "childprocess.hpp"
#include "countingdummy.hpp"
#include "datetime/module.hpp"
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
        std::thread(Serve, fd).detach();
      }
    });
  }
  ~RawEcho() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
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

 private:
  // The reply's size rides in the request's second word (the request id's place).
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
    ::close(fd);
  }

  bool unix_;
  std::string path_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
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

struct Samples {
  std::vector<double> us;
  double P50() {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[us.size() / 2];
  }
};

// The calls take turns one by one, so that a disturbance of the machine, or a server thread
// that went to sleep, falls on each of them alike.
void Round(const std::vector<std::pair<std::function<void()>, Samples*>>& calls, long count) {
  for (long i = 0; i < count; ++i) {
    for (const auto& [call, samples] : calls) {
      const auto start = Clock::now();
      call();
      samples->us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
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

std::string Ratio(double value, double baseline) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", baseline > 0 ? value / baseline : 0.0);
  return text;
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

int Measure(const char* self, long calls, int rounds, const std::string& only) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench-idl-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  ::setenv("VORQ_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  const Link links[] = {{"in-process", "in-process", nullptr, ""},
                        {"Unix", "unix", "", "socket"},
                        {"shared memory", "shm", "", ""},
                        {"TCP", "tcp", "tcp:127.0.0.1:0", "socket"}};
  int missed = 0;
  double unixExtra = 0;
  for (const Link& link : links) {
    // The shared-memory goal takes the bytes' price from the Unix part: alone, it has none.
    if (!only.empty() && only != link.option) continue;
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
    std::function<void()> rawSmall, rawLarge;
    int rawFd = -1;
    const bool socketLink = link.endpoint != nullptr && std::string(link.link) == "socket";
    if (socketLink) {
      raw = std::make_unique<RawEcho>(std::string(link.endpoint).empty()
                                          ? "unix:" + dir + "/raw.sock"
                                          : std::string("tcp:127.0.0.1:0"));
      rawFd = raw->Connect();
      rawSmall = RawCall(rawFd, {kDummyRequest, kDummyReply});
      rawLarge = RawCall(rawFd, {kParseRequest, kParseReply});
    }
    Samples d, p, rs, rl;
    for (int warm = 0; warm < 2000; ++warm) {
      callDummy();
      callParse();
      if (socketLink) {
        rawSmall();
        rawLarge();
      }
    }
    std::vector<std::pair<std::function<void()>, Samples*>> turns = {{callDummy, &d},
                                                                     {callParse, &p}};
    if (socketLink) {
      turns.emplace_back(rawSmall, &rs);
      turns.emplace_back(rawLarge, &rl);
    }
    for (int round = 0; round < rounds; ++round) Round(turns, calls);
    const std::string name = link.name;
    if (link.endpoint == nullptr) {
      // No bytes travel in one process: what parse adds is the codecs' work and the DateTime's
      // own allocation, which bench-values measures on their own. No goal here.
      Row(name + " parse(String) -> DateTime p50", Us(p.P50()), Us(d.P50()) + " (dummyMethod)",
          Ratio(p.P50(), d.P50()), "", true);
    } else {
      // Over shared memory the bytes are copied, not sent: the bare socket's price for them is
      // an upper bound there, and the Unix figure is used.
      if (socketLink && std::string(link.endpoint).empty())
        unixExtra = std::max(0.0, rl.P50() - rs.P50());
      const double extra = socketLink ? std::max(0.0, rl.P50() - rs.P50()) : unixExtra;
      const double goal = 1.1 * d.P50() + extra;
      const bool met = p.P50() <= goal;
      missed += met ? 0 : 1;
      Row(name + " parse(String) -> DateTime p50", Us(p.P50()),
          Us(d.P50()) + " (dummyMethod)" +
              (socketLink ? ", raw " + Us(rs.P50()) + " -> " + Us(rl.P50()) + " for the bytes"
                          : ""),
          Ratio(p.P50(), d.P50()), "<= 1.1x + bytes = " + Us(goal), met);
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
  return missed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return Serve();
  long calls = 5000;
  int rounds = 5;
  std::string only;
  // Static: the rows' stream outlives every use of gRows.
  static std::ofstream rows;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--calls") {
      calls = std::atol(argv[i + 1]);
    } else if (arg == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (arg == "--only") {
      only = argv[i + 1];
    } else if (arg == "--rows") {
      rows.open(argv[i + 1]);
      gRows = &rows;
    } else {
      std::cerr << "usage: bench-idl-calls [--calls N] [--rounds R] [--rows FILE]"
                   " [--only in-process|unix|shm|tcp] | serve\n";
      return 2;
    }
  }
  try {
    return Measure(argv[0], calls, rounds, only);
  } catch (const std::exception& e) {
    std::cerr << "bench-idl-calls: " << e.what() << "\n";
    return 1;
  }
}
