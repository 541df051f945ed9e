#pragma once

#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

// Process-wide counts of what the runtime holds right now.
struct RuntimeStats {
  long long connections;  // connection ends made and not yet closed
  long long stubs;        // stubs kept in connection tables
  long long proxies;      // proxy entries in connection tables (an entry goes with RemoveProxy)
  // Bytes servers hold for the payloads of frames that have begun to arrive and are not whole
  // yet; each server keeps its own below VORQ_MAX_PARTIAL_FRAME_BYTES.
  long long partialFrameBytes;
};

VORQ_API RuntimeStats GetRuntimeStats();

}  // namespace kov::proglibs::vorq
