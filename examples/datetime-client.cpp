// Connects to the DATETIME service, calls dummyMethod from several threads and reports the call
// rate and latencies, as text or as one JSON object.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "datetime/module.hpp"
#include "projectversion.hpp"
#include "vex/vex.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"

#ifdef _WIN32
#include <io.h>
// Gives the Windows functions their POSIX names, so that the terminal check in main is written
// once.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#include <csignal>
#endif

namespace datetime = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProgram = "datetime-client";

struct Options {
  long calls = 10000;
  long threads = 4;
  long timeoutMs = -1;  // -1: whatever the environment says
  std::string endpoint;
  bool json = false;
};

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// What one run measured; the latencies are empty without a call.
struct Summary {
  long calls = 0;
  double seconds = 0;
  double callsPerSecond = 0;
  std::optional<double> p50, p90, p99, max;  // microseconds
  long failures = 0;
};

// Reorders `latencies` in place. Only calls that succeeded have an entry there, so `calls` and the
// rate leave failures out.
Summary Summarize(std::vector<Clock::duration>& latencies, Clock::duration elapsed, long failures) {
  Summary s;
  s.calls = static_cast<long>(latencies.size());
  s.seconds = std::chrono::duration<double>(elapsed).count();
  s.callsPerSecond = s.seconds > 0 ? static_cast<double>(s.calls) / s.seconds : 0.0;
  s.failures = failures;
  if (!latencies.empty()) {
    // Picks the sample at rank q * (n - 1), rounded down: with 10 samples p50 takes index 4 (from
    // 4.5) and p90 index 8 (from 8.1). The index stays within 0 to n - 1, but needs at least one
    // sample.
    const auto at = [&](double q) {
      const auto k = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1));
      // Puts the k-th smallest at index k without a full sort. Each call works on the whole range,
      // so the order left by the one before does not matter.
      std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(k),
                       latencies.end());
      return Micros(latencies[k]);
    };
    s.p50 = at(0.50);
    s.p90 = at(0.90);
    s.p99 = at(0.99);
    s.max = Micros(*std::max_element(latencies.begin(), latencies.end()));
  }
  return s;
}

// A JSON string of `text`: quoted, with quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The summary as one object; `error`, when not empty, says why the run failed.
std::string Json(const Summary& s, const std::string& error) {
  const auto number = [](const std::optional<double>& v) {
    if (!v) return std::string("null");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", *v);
    return std::string(buf);
  };
  char head[160];
  std::snprintf(head, sizeof head, "{\"calls\": %ld, \"seconds\": %.6f, \"calls_per_second\": %.1f",
                s.calls, s.seconds, s.callsPerSecond);
  return std::string(head) + ", \"p50_us\": " + number(s.p50) + ", \"p90_us\": " + number(s.p90) +
         ", \"p99_us\": " + number(s.p99) + ", \"max_us\": " + number(s.max) +
         ", \"failures\": " + std::to_string(s.failures) +
         (error.empty() ? std::string() : ", \"error\": " + JsonString(error)) + "}";
}

// Relies on Summarize having set all four latencies together: one call implies `max`, and `max`
// implies the percentiles. With no calls only the rate line appears.
void PrintText(const Summary& s, long threads) {
  if (s.calls == 1) {
    // One sample has no distribution: its time is the whole story.
    std::printf("%s: 1 call in %.1f ms\n", kProgram, *s.max / 1000.0);
    return;
  }
  std::printf("%s: %ld calls from %ld thread%s in %.3f s: %.0f calls/s\n", kProgram, s.calls,
              threads, threads == 1 ? "" : "s", s.seconds, s.callsPerSecond);
  if (s.max) {
    std::printf("%s: latency p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", kProgram,
                *s.p50, *s.p90, *s.p99, *s.max);
  }
}

// nullopt: go on; otherwise the code to exit with at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  cli::Parser parser(kProgram, project::kVersion);
  parser
      .Number("calls", "N", "calls of dummyMethod in all (default 10000)", 0, 1000000000L,
              options.calls)
      .Number("threads", "T", "calling threads sharing the one connection, 1 to 1024 (default 4)",
              1, 1024, options.threads);
  examples::AddEndpointOption(parser,
                              std::string("connect to ") + examples::kEndpointForms +
                                  " instead of the default location;\n"
                                  "with tcp:HOST:0 the port the server published",
                              options.endpoint);
  parser
      .Number("timeout-ms", "N", "fail a call that has no reply after N ms (default: none)", 0,
              86400000L, options.timeoutMs)
      .Flag("json",
            "print the summary as one JSON object: calls, seconds,\n"
            "calls_per_second, p50_us, p90_us, p99_us, max_us, failures;\n"
            "a failure as one object too, with \"error\": the reason",
            options.json)
      .Epilogue("While it calls, it shows its progress on standard error if that is a terminal.\n");
  // With --json a command line that will not do is reported as the object too: looked for first.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) == "--json") options.json = true;
  }
  parser.OnBadUsage([&options](const std::string& what) {
    cli::BadUsage(kProgram, what, std::cerr);
    if (options.json) std::printf("%s\n", Json(Summary{}, what).c_str());
  });
  return parser.Parse(argc, argv);
}

// Connects to the service and shows the connect's diagnostics and whether the server's version
// matched. Null when the server sent no object; throws vorq::Error when there is no connection.
std::shared_ptr<datetime::IDummy> ConnectAndCheck(bool json) {
  std::shared_ptr<datetime::IDummy> server;
  std::vector<vex::Record> diagnostics;
  {
    // The module checks the server's version while it connects and reports a mismatch as a
    // diagnostic; caught here so that the result can be told in plain words too.
    vex::Capture capture;
    server = datetime::IDummy::Connect();
    diagnostics = capture.Records();
  }
  for (const vex::Record& record : diagnostics) std::cerr << vex::FormatRecord(record) << "\n";
  if (!server) return nullptr;
  // Only a fatal diagnostic tells of a mismatch; a warning or an info is shown and no more.
  const bool mismatch =
      std::any_of(diagnostics.begin(), diagnostics.end(),
                  [](const vex::Record& r) { return r.kind == vex::Record::Kind::Fatal; });
  // With --json the standard output carries the one object only.
  (json ? std::cerr : std::cout) << kProgram << ": connected; server version check: "
                                 << (mismatch ? "MISMATCH (see the diagnostic above)" : "ok")
                                 << std::endl;
  return server;
}

// What the calling threads share.
struct Tally {
  std::atomic<long> done{0};
  std::atomic<long> failures{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::string error;  // the first failure's reason
};

// One thread's `share` of the calls, until the first failure of any thread; the latencies of
// those that succeeded go into `mine`.
void CallShare(datetime::IDummy& server, long share, std::vector<Clock::duration>& mine,
               Tally& tally) {
  mine.reserve(static_cast<std::size_t>(share));
  for (long i = 0; i < share && !tally.failed.load(std::memory_order_relaxed); ++i) {
    const auto before = Clock::now();
    try {
      server.dummyMethod();
    } catch (const std::exception& e) {
      tally.failures.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(tally.errorMutex);
      if (!tally.failed.exchange(true)) tally.error = e.what();
      return;
    }
    mine.push_back(Clock::now() - before);
    tally.done.fetch_add(1, std::memory_order_relaxed);
  }
}

// While it lives, the count of calls done on standard error, when that is a terminal.
class ProgressLine {
 public:
  ProgressLine(const std::atomic<long>& done, long calls) {
    if (isatty(fileno(stderr)) == 0) return;
    thread_ = std::thread([this, &done, calls] {
      while (!finished_.load()) {
        std::fprintf(stderr, "\r%ld / %ld calls", done.load(), calls);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::fprintf(stderr, "\r%*s\r", 40, "");
    });
  }
  ~ProgressLine() {
    finished_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// What a run of calls found.
struct Outcome {
  std::vector<Clock::duration> latencies;  // of the calls that succeeded
  Clock::duration elapsed{};
  long done = 0;
  long failures = 0;
  bool failed = false;
  std::string error;
};

// `calls` calls of dummyMethod shared among `threads` threads over the one connection.
Outcome CallFromThreads(datetime::IDummy& server, long calls, long threads) {
  std::vector<std::vector<Clock::duration>> latencies(static_cast<std::size_t>(threads));
  Tally tally;
  Outcome outcome;
  const auto start = Clock::now();
  {
    const ProgressLine progress(tally.done, calls);
    std::vector<std::thread> workers;
    for (long t = 0; t < threads; ++t) {
      const long share = calls / threads + (t < calls % threads ? 1 : 0);
      workers.emplace_back([&, t, share] {
        CallShare(server, share, latencies[static_cast<std::size_t>(t)], tally);
      });
    }
    for (auto& worker : workers) worker.join();
    outcome.elapsed = Clock::now() - start;
  }
  for (auto& part : latencies) {
    outcome.latencies.insert(outcome.latencies.end(), part.begin(), part.end());
  }
  outcome.done = tally.done.load();
  outcome.failures = tally.failures.load();
  outcome.failed = tally.failed.load();
  outcome.error = tally.error;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> code = ParseOptions(argc, argv, options)) return *code;
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif

  vorq::Settings settings = vorq::Settings::FromEnvironment();
  // The command line names the place of the one service this program knows, before any setting.
  if (!options.endpoint.empty()) settings.serviceEndpoints["DATETIME"] = options.endpoint;
  if (options.timeoutMs >= 0) settings.callTimeout = std::chrono::milliseconds(options.timeoutMs);
  vorq::SetBackend(vorq::MakeSocketBackend(settings));
  // A failure before any call is one line on standard error and, with --json, the object of a
  // run without calls that says why.
  const auto fail = [&options](const std::string& why) {
    std::cerr << kProgram << ": " << why << "\n";
    if (options.json) std::printf("%s\n", Json(Summary{}, why).c_str());
    return 1;
  };

  std::shared_ptr<datetime::IDummy> server;
  try {
    server = ConnectAndCheck(options.json);
  } catch (const vorq::Error& e) {
    return fail(e.what());
  }
  if (!server) return fail("the server sent no usable object");

  const long threads = std::min(options.threads, std::max(1L, options.calls));
  Outcome run = CallFromThreads(*server, options.calls, threads);
  const Summary summary = Summarize(run.latencies, run.elapsed, run.failures);
  const std::string failure =
      run.failed ? "call failed after " + std::to_string(run.done) + " calls: " + run.error : "";
  if (options.json) std::printf("%s\n", Json(summary, failure).c_str());
  if (run.failed) {
    std::cerr << kProgram << ": " << failure << "\n";
    return 1;
  }
  if (!options.json) PrintText(summary, threads);
  return 0;
}
