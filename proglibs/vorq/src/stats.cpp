#include "vorq/stats.hpp"

#include "runtimestats.hpp"

namespace kov::proglibs::vorq {

namespace detail {

RuntimeCounters& Counters() {
  static RuntimeCounters counters;
  return counters;
}

}  // namespace detail

RuntimeStats GetRuntimeStats() {
  const detail::RuntimeCounters& counters = detail::Counters();
  return RuntimeStats{counters.connections.load(), counters.stubs.load(), counters.proxies.load(),
                      counters.partialFrameBytes.load()};
}

}  // namespace kov::proglibs::vorq
