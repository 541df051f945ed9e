#pragma once

#include <cstddef>

// What both ends of a shared-memory connection hold for as long as their rings are in use.
namespace kov::proglibs::vorq::detail {

// The biggest mapping a client accepts from a server.
inline constexpr std::size_t kShmMaxRegionBytes = std::size_t{64} * 1024 * 1024;

// What a connection's rings point into and wake each other with (the mapping, the system objects
// of the wake-ups): the system's, kept for as long as the rings are used.
class ShmMapping {
 public:
  virtual ~ShmMapping() = default;
};

}  // namespace kov::proglibs::vorq::detail
