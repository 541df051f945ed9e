/*
 * Collects process-wide counters into one snapshot. Spin ends are counted in separately registered
 * sets, which SpinEndTally adds up together with the totals of sets already removed.
 */
#include "vorq/stats.hpp"

#include <algorithm>

#include "runtimestats.hpp"

namespace kov::proglibs::vorq {

namespace detail {

RuntimeCounters& Counters() {
  static RuntimeCounters counters;
  return counters;
}

void SpinEndTally::Add(const SpinEndCounters& counters) {
  common::MutexLock lock(mutex_);
  live_.push_back(&counters);
}

void SpinEndTally::Remove(const SpinEndCounters& counters) {
  common::MutexLock lock(mutex_);
  // Unlisting and adding to gone_ share one lock, so Sum counts a set exactly once: with 5 in
  // gone_ and 3 in the set, it gives 8 before and after.
  live_.erase(std::remove(live_.begin(), live_.end(), &counters), live_.end());
  for (std::size_t k = 0; k < SpinEndCounters::kKinds; ++k) {
    gone_[k] += counters.ends[k].load(std::memory_order_relaxed);
  }
}

std::array<long long, SpinEndCounters::kKinds> SpinEndTally::Sum() const {
  common::MutexLock lock(mutex_);
  std::array<long long, SpinEndCounters::kKinds> sum = gone_;
  for (const SpinEndCounters* counters : live_) {
    for (std::size_t k = 0; k < SpinEndCounters::kKinds; ++k) {
      sum[k] += counters->ends[k].load(std::memory_order_relaxed);
    }
  }
  return sum;
}

}  // namespace detail

RuntimeStats GetRuntimeStats() {
  const detail::RuntimeCounters& counters = detail::Counters();
  // Summed under the tally's lock, while the other counters are loaded one by one, so the snapshot
  // is not of a single instant.
  const auto ends = counters.spinEnds.Sum();
  return RuntimeStats{counters.connections.load(), counters.stubs.load(), counters.proxies.load(),
                      counters.partialFrameBytes.load(),
                      ShmSpinEnds{ends[0], ends[1], ends[2], ends[3], ends[4]}};
}

}  // namespace kov::proglibs::vorq
