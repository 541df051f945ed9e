#pragma once

#include <atomic>

namespace kov::proglibs::vorq::detail {

// The counters behind GetRuntimeStats, kept up to date by the connections.
struct RuntimeCounters {
  std::atomic<long long> connections{0};
  std::atomic<long long> stubs{0};
  std::atomic<long long> proxies{0};
  std::atomic<long long> partialFrameBytes{0};
};

RuntimeCounters& Counters();

}  // namespace kov::proglibs::vorq::detail
