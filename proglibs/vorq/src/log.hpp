#pragma once

#include <string>

#include "vex/vex.h"

// Records of the socket transport, tagged "VORQ". Refused peers and broken input are diagnostics
// (always recorded, so that an administrator sees them); the coming and going of well-behaved
// peers are level-2 traces.
namespace kov::proglibs::vorq::detail {

inline constexpr int kTransportDiagnosticCode = 7001;

inline void LogDiagnostic(const char* file, int line, const char* function,
                          const std::string& text) {
  vex_sds_log(file, line, function, "VORQ",
              vex_sds_fatal(1, kTransportDiagnosticCode, text.c_str()));
}

inline void LogTrace(const char* file, int line, const char* function, const std::string& text) {
  vex_trc_log(file, line, function, "VORQ", vex_trc_msg(text.c_str()));
}

}  // namespace kov::proglibs::vorq::detail

#define VORQ_DIAGNOSTIC(text) \
  ::kov::proglibs::vorq::detail::LogDiagnostic(__FILE__, __LINE__, __func__, (text))
// The text is only built when level-2 traces are wanted.
#define VORQ_TRACE(text)                                                             \
  do {                                                                               \
    if (trace_enabled(2) != 0) {                                                     \
      ::kov::proglibs::vorq::detail::LogTrace(__FILE__, __LINE__, __func__, (text)); \
    }                                                                                \
  } while (false)
