#pragma once

#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

// How the waits of this process's shared-memory clients (for a reply, for reply bytes, for room in
// the request ring) ended their spin, counted since the process started: each spin ends one way,
// and each way but the first is followed by a sleep.
struct ShmSpinEnds {
  long long reply;     // what it waited for came
  long long peerIdle;  // the server said it was not working on the connection
  long long stalled;   // the server's count stood still for a stall window
  long long budget;    // it spun its longest however busy the server
  long long noSeat;    // every spinning seat of the process was taken
};

// Process-wide counts of what the runtime holds right now (and how its clients spun).
struct RuntimeStats {
  long long connections;  // connection ends made and not yet closed
  long long stubs;        // stubs kept in connection tables
  long long proxies;      // proxy entries in connection tables (an entry goes with RemoveProxy)
  // Bytes servers hold for the payloads of frames that have begun to arrive and are not whole
  // yet; each server keeps its own below VORQ_MAX_PARTIAL_FRAME_BYTES.
  long long partialFrameBytes;
  ShmSpinEnds shmSpinEnds;
};

VORQ_API RuntimeStats GetRuntimeStats();

}  // namespace kov::proglibs::vorq
