#pragma once

#include <cstdint>

namespace kov::proglibs::vorq {

// What carries the calls of a connection between two processes of one machine.
enum class LinkKind : std::uint8_t {
  // A pair of rings in memory the two processes share, the socket staying open beside them to tell
  // when the peer is gone: over a Unix socket on Linux, over loopback TCP to the server whose
  // secret the client holds on Windows; the socket everywhere else.
  SharedMemory,
  // The socket itself.
  Socket,
};

}  // namespace kov::proglibs::vorq
