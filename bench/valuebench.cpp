// Costs of the DateTime value and its wire codec, each next to a baseline measured in the same
// run: a plain struct of six ints copied through std::make_shared (what a value with one heap
// allocation cannot beat) and a 24-byte memcpy (what a codec of six fixed-size fields cannot
// beat). The ratios are what we watch; the nanoseconds alone depend on the machine.
//
// Besides Google Benchmark's own flags: --rows=FILE writes the summary as markdown table rows.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "allocationcounter.hpp"
#include "datetime/datetime.hpp"
#include "datetime/datetimemarshaller.hpp"
#include "vorq/bytestream.hpp"

namespace dt = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

namespace {

struct PlainDateTime {
  int year, month, day, hour, minute, second;
};

const dt::DateTime kSample(2024, 2, 29, 12, 30, 45);

// Reports allocations per iteration next to the time, so that an extra allocation shows even
// where it costs little time.
class AllocationScope {
 public:
  explicit AllocationScope(benchmark::State& state)
      : state_(state), start_(bench::AllocationCount()) {}
  ~AllocationScope() {
    state_.counters["allocs"] = benchmark::Counter(
        static_cast<double>(bench::AllocationCount() - start_), benchmark::Counter::kAvgIterations);
  }
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

 private:
  benchmark::State& state_;
  const std::uint64_t start_;
};

void BaselineMakeSharedCopy(benchmark::State& state) {
  const auto source = std::make_shared<PlainDateTime>(PlainDateTime{2024, 2, 29, 12, 30, 45});
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    auto copy = std::make_shared<PlainDateTime>(*source);
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BaselineMakeSharedCopy);

void BaselineMemcpy24(benchmark::State& state) {
  unsigned char from[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  unsigned char to[24];
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(from);
    std::memcpy(to, from, sizeof to);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BaselineMemcpy24);

void DateTimeConstruct(benchmark::State& state) {
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    dt::DateTime value(2024, 2, 29, 12, 30, 45);
    benchmark::DoNotOptimize(value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(DateTimeConstruct);

void DateTimeCopy(benchmark::State& state) {
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    dt::DateTime copy(kSample);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(DateTimeCopy);

void DateTimeCopyAssign(benchmark::State& state) {
  dt::DateTime target;
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    target = kSample;
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(DateTimeCopyAssign);

void DateTimeMove(benchmark::State& state) {
  dt::DateTime a(kSample);
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    // There and back, so that every iteration starts from the same state.
    dt::DateTime b(std::move(a));
    a = std::move(b);
    benchmark::DoNotOptimize(a);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(DateTimeMove);

void DateTimeCompare(benchmark::State& state) {
  const dt::DateTime a(kSample);
  const dt::DateTime b(2024, 2, 29, 12, 30, 46);
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == b);
  }
}
BENCHMARK(DateTimeCompare);

void DateTimeToString(benchmark::State& state) {
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    std::string text = kSample.toString();
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(DateTimeToString);

void MarshallerEncode(benchmark::State& state) {
  const auto stream = std::make_shared<vorq::ByteStream>(24);
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    stream->Reset();
    dt::DateTimeMarshaller::Encode(stream, kSample, nullptr, nullptr);
    benchmark::DoNotOptimize(stream->Data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(MarshallerEncode);

void MarshallerDecode(benchmark::State& state) {
  const auto stream = std::make_shared<vorq::ByteStream>(24);
  dt::DateTimeMarshaller::Encode(stream, kSample, nullptr, nullptr);
  AllocationScope allocations(state);
  for ([[maybe_unused]] auto _ : state) {
    stream->Rewind();
    dt::DateTime value = dt::DateTimeMarshaller::Decode(stream, nullptr, nullptr);
    benchmark::DoNotOptimize(value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(MarshallerDecode);

// The console output as usual, plus the per-iteration figures kept for the summary. With
// repetitions the median stands for the benchmark, so that one disturbed repetition does not
// decide a ratio.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double nanoseconds = 0;
    double allocations = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      Figures figures;
      figures.nanoseconds = run.GetAdjustedRealTime() * Nanoseconds(run.time_unit);
      const auto allocs = run.counters.find("allocs");
      if (allocs != run.counters.end()) figures.allocations = allocs->second.value;
      results_[run.run_name.function_name] = figures;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const std::map<std::string, Figures>& Results() const { return results_; }

 private:
  static double Nanoseconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }

  std::map<std::string, Figures> results_;
};

struct Row {
  const char* measure;
  const char* benchmark;
  const char* baseline;
  const char* baselineText;
  double maxRatio;        // 0: no goal on the time
  double expectedAllocs;  // negative: no goal on allocations
};

// Writes the summary rows: | measure | this | baseline | ratio | goal | verdict |
void WriteRows(const std::map<std::string, SummaryReporter::Figures>& results, std::FILE* out) {
  const Row rows[] = {
      {"DateTime(6 ints)", "DateTimeConstruct", "BaselineMakeSharedCopy", "make_shared<6 ints>", 0,
       1},
      {"DateTime copy", "DateTimeCopy", "BaselineMakeSharedCopy", "make_shared<6 ints>", 1.3, 1},
      {"DateTime copy-assign", "DateTimeCopyAssign", "BaselineMakeSharedCopy",
       "make_shared<6 ints>", 0, 1},
      {"DateTime move (there and back)", "DateTimeMove", "BaselineMakeSharedCopy",
       "make_shared<6 ints>", 0, 0},
      {"DateTime < and ==", "DateTimeCompare", "BaselineMakeSharedCopy", "make_shared<6 ints>", 0,
       0},
      {"DateTime toString", "DateTimeToString", "BaselineMakeSharedCopy", "make_shared<6 ints>", 0,
       -1},
      {"DateTimeMarshaller Encode", "MarshallerEncode", "BaselineMemcpy24", "memcpy 24 B", 0, 0},
      {"DateTimeMarshaller Decode", "MarshallerDecode", "BaselineMemcpy24", "memcpy 24 B", 0, 1},
  };
  for (const Row& row : rows) {
    const auto it = results.find(row.benchmark);
    const auto base = results.find(row.baseline);
    if (it == results.end() || base == results.end()) continue;
    const double ratio =
        base->second.nanoseconds > 0 ? it->second.nanoseconds / base->second.nanoseconds : 0;
    std::string goal;
    bool met = true;
    if (row.maxRatio > 0) {
      char text[32];
      std::snprintf(text, sizeof text, "<= %.1fx", row.maxRatio);
      goal = text;
      met = met && ratio <= row.maxRatio;
    }
    if (row.expectedAllocs >= 0) {
      char text[32];
      std::snprintf(text, sizeof text, "%s%.0f alloc", goal.empty() ? "" : ", ",
                    row.expectedAllocs);
      goal += text;
      // The counter is an average over millions of iterations; anything but a whole number
      // means some iterations allocated differently.
      const double off = it->second.allocations - row.expectedAllocs;
      met = met && off < 0.01 && off > -0.01;
    }
    std::fprintf(out, "| %s | %.1f ns, %.2f allocs | %.1f ns (%s) | %.2fx | %s | %s |\n",
                 row.measure, it->second.nanoseconds, it->second.allocations,
                 base->second.nanoseconds, row.baselineText, ratio,
                 goal.empty() ? "-" : goal.c_str(), goal.empty() ? "" : (met ? "met" : "MISSED"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string rowsPath;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rows=", 0) == 0) {
      rowsPath = arg.substr(7);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!rowsPath.empty()) {
    std::FILE* out = std::fopen(rowsPath.c_str(), "w");
    if (out == nullptr) {
      std::perror(rowsPath.c_str());
      return 1;
    }
    WriteRows(reporter.Results(), out);
    std::fclose(out);
  }
  return 0;
}
