// The floor of a shared-memory link next to the floor of a Unix socket, in the same run: the
// bytes of one dummyMethod call and its reply, back and forth between this process and a forked
// child, over a bare memfd ring (shmpingpong.hpp) and over a bare Unix socket (rawpingpong.hpp).
// The two blocks alternate round by round, so that a disturbance of the machine falls on both.
//
// usage: bench-shm [--calls N] [--rounds R] [--rows FILE] [--survey]
//   --calls N   timed calls per block (default 5000); each round has one socket and one shm block
//   --rounds R  rounds (default 20)
//   --rows FILE writes the summary as markdown table rows
//   --survey    instead: the distribution of the time a caller that only spins waits for its
//               reply, with the share of replies that a spin budget of each of a few lengths
//               would have caught; once with a server that spins too, once with a server that
//               sleeps on its futex between requests (how the spin budget was chosen)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "processusage.hpp"
#include "projectversion.hpp"
#include "rawpingpong.hpp"
#include "shmpingpong.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kWarmupCalls = 5000;
// A spin this long never ends in sleep while calls are going.
constexpr std::chrono::seconds kSpinOnly{1};

struct Options {
  long calls = 5000;
  long rounds = 20;
  std::string rows;
  bool survey = false;
};

double At(const std::vector<double>& sorted, double q) {
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

double Mean(const std::vector<double>& samples) {
  double sum = 0;
  for (double s : samples) sum += s;
  return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

void TimeCalls(const std::function<void()>& call, long count, std::vector<double>& samples) {
  for (long i = 0; i < count; ++i) {
    const auto before = Clock::now();
    call();
    const auto after = Clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(after - before).count());
  }
}

std::string Format(const char* format, double a) {
  char text[64];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

// | measure | this | baseline | ratio | goal | verdict |, as bench-calls writes them.
std::string Row(const std::string& measure, const std::string& value, const std::string& baseline,
                double ratio) {
  return "| " + measure + " | " + value + " | " + baseline + " (raw Unix ping-pong) | " +
         Format("%.2fx", ratio) + " | - |  |";
}

// The time a spinning caller waits for its reply, and the share of replies that a spin budget of
// each of a few lengths would have caught; the server spins for `serverSpin` before it sleeps.
void SurveyOne(const Options& options, const char* what, std::chrono::nanoseconds serverSpin) {
  bench::ShmPingPong link;
  bench::ShmPingPongServer server(link, "", serverSpin);
  for (long i = 0; i < kWarmupCalls; ++i) link.Call(kSpinOnly);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(options.calls * options.rounds));
  TimeCalls([&link] { link.Call(kSpinOnly); }, options.calls * options.rounds, samples);
  std::sort(samples.begin(), samples.end());
  std::printf("reply wait of a spinning caller, %s, %zu calls (us):\n", what, samples.size());
  for (double q : {0.5, 0.9, 0.99, 0.999, 0.9999}) {
    std::printf("  p%-7g %8.3f\n", q * 100, At(samples, q));
  }
  std::printf("  max      %8.3f\n", samples.back());
  std::printf("replies a spin budget catches:\n");
  for (double budget : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0}) {
    const auto caught = std::upper_bound(samples.begin(), samples.end(), budget) - samples.begin();
    std::printf("  %6.1f us  %8.4f%%\n", budget,
                100.0 * static_cast<double>(caught) / static_cast<double>(samples.size()));
  }
}

int Survey(const Options& options) {
  SurveyOne(options, "server spinning", kSpinOnly);
  SurveyOne(options, "server asleep on its futex", std::chrono::nanoseconds(0));
  return 0;
}

int Compare(const Options& options) {
  std::string folder = (std::filesystem::temp_directory_path() / "vorq-bench-shm-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string endpoint = "unix:" + folder + "/raw.sock";
  std::vector<std::string> rows;
  {
    bench::ShmPingPong link;
    bench::ShmPingPongServer server(link, endpoint);
    bench::RawClient raw(endpoint);
    const std::function<void()> callShm = [&link] { link.Call(); };
    const std::function<void()> callRaw = [&raw] { raw.Call(); };
    for (long i = 0; i < kWarmupCalls; ++i) {
      callShm();
      callRaw();
    }
    const auto total = static_cast<std::size_t>(options.calls * options.rounds);
    std::vector<double> shmSamples;
    std::vector<double> rawSamples;
    shmSamples.reserve(total);
    rawSamples.reserve(total);
    bench::ProcessUsage shmSpent;
    bench::ProcessUsage rawSpent;
    const auto add = [](bench::ProcessUsage& sum, const bench::ProcessUsage& before) {
      const bench::ProcessUsage now = bench::ProcessUsageNow();
      sum.contextSwitches += now.contextSwitches - before.contextSwitches;
      sum.voluntarySwitches += now.voluntarySwitches - before.voluntarySwitches;
      sum.cpuMicros += now.cpuMicros - before.cpuMicros;
    };
    for (long round = 0; round < options.rounds; ++round) {
      bench::ProcessUsage before = bench::ProcessUsageNow();
      TimeCalls(callRaw, options.calls, rawSamples);
      add(rawSpent, before);
      before = bench::ProcessUsageNow();
      TimeCalls(callShm, options.calls, shmSamples);
      add(shmSpent, before);
    }
    std::sort(shmSamples.begin(), shmSamples.end());
    std::sort(rawSamples.begin(), rawSamples.end());
    const auto us = [](double v) { return Format("%.2f", v) + " us"; };
    const std::string what = "shm ping-pong (bare memfd ring, spin then futex)";
    for (const auto& [name, q] : {std::pair<const char*, double>{"p50", 0.5}, {"p99", 0.99}}) {
      const double s = At(shmSamples, q);
      const double r = At(rawSamples, q);
      rows.push_back(Row(what + " " + name, us(s), us(r), s / r));
    }
    rows.push_back(Row(what + " mean", us(Mean(shmSamples)), us(Mean(rawSamples)),
                       Mean(shmSamples) / Mean(rawSamples)));
    const double calls = static_cast<double>(total);
    const auto switches = [calls](const bench::ProcessUsage& u) {
      return Format("%.2f", static_cast<double>(u.contextSwitches) / calls) + " (" +
             Format("%.2f", static_cast<double>(u.voluntarySwitches) / calls) + " vol.)";
    };
    const double shmSwitches = static_cast<double>(shmSpent.contextSwitches);
    const double rawSwitches = static_cast<double>(rawSpent.contextSwitches);
    rows.push_back(Row("shm ping-pong context switches per call, client", switches(shmSpent),
                       switches(rawSpent), rawSwitches > 0 ? shmSwitches / rawSwitches : 0));
    rows.push_back(Row("shm ping-pong CPU time per call, client", us(shmSpent.cpuMicros / calls),
                       us(rawSpent.cpuMicros / calls),
                       rawSpent.cpuMicros > 0 ? shmSpent.cpuMicros / rawSpent.cpuMicros : 0));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  std::FILE* out = options.rows.empty() ? nullptr : std::fopen(options.rows.c_str(), "w");
  if (!options.rows.empty() && out == nullptr) throw std::runtime_error("cannot write rows");
  for (const std::string& row : rows) {
    std::cout << row << "\n";
    if (out != nullptr) std::fprintf(out, "%s\n", row.c_str());
  }
  if (out != nullptr) std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  cli::Parser parser("bench-shm", project::kVersion);
  parser
      .Number("calls", "N", "timed calls per block, one socket and one shm block a round (5000)",
              100, 10000000, options.calls)
      .Number("rounds", "R", "rounds (20)", 1, 100, options.rounds)
      .Text("rows", "FILE", "write the summary as markdown table rows", options.rows)
      .Flag("survey", "instead: what a spin budget of each of a few lengths catches",
            options.survey);
  if (const std::optional<int> code = parser.Parse(argc, argv)) return *code;
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return options.survey ? Survey(options) : Compare(options);
  } catch (const std::exception& e) {
    std::cerr << "bench-shm: " << e.what() << "\n";
    return 1;
  }
}
