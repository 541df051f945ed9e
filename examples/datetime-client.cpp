// Connects to the DATETIME service, calls dummyMethod from several threads and reports the call
// rate and latencies.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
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
};

void Usage(std::ostream& out) {
  out << "usage: " << kProgram << " [options]\n"
      << "  --calls N       calls of dummyMethod in all (default 10000)\n"
      << "  --threads T     calling threads sharing the one connection (default 4)\n"
      << "  --endpoint E    connect to unix:PATH or tcp:HOST:PORT instead of the default location\n"
      << "  --timeout-ms N  fail a call that has no reply after N ms (default: none)\n"
      << "  --version       print the version and exit\n"
      << "  --help          this text\n";
}

using examples::ParseNumber;

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << kProgram << " " << project::kVersion << "\n";
      std::exit(0);
    } else if (arg == "--calls" && hasValue) {
      ok = ParseNumber(argv[++i], 0, 1000000000L, options.calls);
    } else if (arg == "--threads" && hasValue) {
      ok = ParseNumber(argv[++i], 1, 1024, options.threads);
    } else if (arg == "--timeout-ms" && hasValue) {
      ok = ParseNumber(argv[++i], 0, 86400000L, options.timeoutMs);
    } else if (arg == "--endpoint" && hasValue) {
      options.endpoint = argv[++i];
    } else {
      std::cerr << kProgram << ": unknown or incomplete option " << arg << "\n";
      Usage(std::cerr);
      return false;
    }
    if (!ok) {
      std::cerr << kProgram << ": bad value for " << arg << "\n";
      return false;
    }
  }
  return true;
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif

  vorq::Settings settings = vorq::Settings::FromEnvironment();
  if (!options.endpoint.empty()) settings.endpoint = options.endpoint;
  if (options.timeoutMs >= 0) settings.callTimeout = std::chrono::milliseconds(options.timeoutMs);
  vorq::SetBackend(vorq::MakeSocketBackend(settings));

  std::shared_ptr<datetime::IDummy> server;
  std::vector<vex::Record> diagnostics;
  try {
    // The module checks the server's version while it connects and reports a mismatch as a
    // diagnostic; caught here so that the result can be told in plain words too.
    vex::Capture capture;
    server = datetime::IDummy::Connect();
    diagnostics = capture.Records();
  } catch (const vorq::Error& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
  for (const vex::Record& record : diagnostics) std::cerr << vex::FormatRecord(record) << "\n";
  if (!server) {
    std::cerr << kProgram << ": the server sent no usable object\n";
    return 1;
  }
  std::cout << kProgram << ": connected; server version check: "
            << (diagnostics.empty() ? "ok" : "MISMATCH (see the diagnostic above)") << std::endl;

  const long threads = std::min(options.threads, std::max(1L, options.calls));
  std::vector<std::vector<Clock::duration>> latencies(static_cast<std::size_t>(threads));
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::string error;

  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    const long share = options.calls / threads + (t < options.calls % threads ? 1 : 0);
    workers.emplace_back([&, t, share] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(share));
      for (long i = 0; i < share && !failed.load(std::memory_order_relaxed); ++i) {
        const auto before = Clock::now();
        try {
          server->dummyMethod();
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(errorMutex);
          if (!failed.exchange(true)) error = e.what();
          return;
        }
        mine.push_back(Clock::now() - before);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::thread progress;
  std::atomic<bool> finished{false};
  if (isatty(fileno(stderr)) != 0) {
    progress = std::thread([&] {
      while (!finished.load()) {
        std::fprintf(stderr, "\r%ld / %ld calls", done.load(), options.calls);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::fprintf(stderr, "\r%*s\r", 40, "");
    });
  }
  for (auto& worker : workers) worker.join();
  const auto elapsed = Clock::now() - start;
  finished = true;
  if (progress.joinable()) progress.join();

  if (failed) {
    std::cerr << kProgram << ": call failed after " << done.load() << " calls: " << error << "\n";
    return 1;
  }

  std::vector<Clock::duration> all;
  for (auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%s: %ld calls from %ld threads in %.3f s: %.0f calls/s\n", kProgram, done.load(),
              threads, seconds, seconds > 0 ? static_cast<double>(done.load()) / seconds : 0.0);
  if (!all.empty()) {
    const auto at = [&](double q) {
      const auto k = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return Micros(all[k]);
    };
    const double p50 = at(0.50);
    const double p99 = at(0.99);
    const double max = Micros(*std::max_element(all.begin(), all.end()));
    std::printf("%s: latency p50 %.1f us, p99 %.1f us, max %.1f us\n", kProgram, p50, p99, max);
  }
  return 0;
}
