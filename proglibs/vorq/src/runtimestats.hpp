#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "common/threadsafety.hpp"

namespace kov::proglibs::vorq::detail {

// How one shared-memory client channel's spins ended, by kind (in the order of ShmSpinEnd), counted
// by the channel's own threads into its own memory: a counter in one place for every connection
// would be a line that all busy connections' threads write at every call.
struct SpinEndCounters {
  static constexpr std::size_t kKinds = 5;
  std::array<std::atomic<long long>, kKinds> ends{};
};

// The spin ends of every client channel: those of the channels that live, added up when read, and
// those of the channels gone.
class SpinEndTally {
 public:
  void Add(const SpinEndCounters& counters) EXCLUDES(mutex_);
  // Keeps what `counters` counted, which goes with its channel.
  void Remove(const SpinEndCounters& counters) EXCLUDES(mutex_);
  std::array<long long, SpinEndCounters::kKinds> Sum() const EXCLUDES(mutex_);

 private:
  mutable common::Mutex mutex_;
  std::vector<const SpinEndCounters*> live_ GUARDED_BY(mutex_);
  std::array<long long, SpinEndCounters::kKinds> gone_ GUARDED_BY(mutex_){};
};

// The counters behind GetRuntimeStats, kept up to date by the connections.
struct RuntimeCounters {
  std::atomic<long long> connections{0};
  std::atomic<long long> stubs{0};
  std::atomic<long long> proxies{0};
  std::atomic<long long> partialFrameBytes{0};
  SpinEndTally spinEnds;
};

RuntimeCounters& Counters();

}  // namespace kov::proglibs::vorq::detail
