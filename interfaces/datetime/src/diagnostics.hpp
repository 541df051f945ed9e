#pragma once

#include "constants.hpp"
#include "vex/vex.h"

// Trace and fatal-diagnostic helpers. Macros, so that the record carries the file and line of
// the module source that reports it.

// A level-2 trace with an empty text, from `function`.
#define DATETIME_TRACE(function)                                                                \
  do {                                                                                          \
    if (trace_enabled(::kov::iface::datetime::constants::kTraceLevel) != 0) {                   \
      vex_message datetime_trace_message_ = vex_trc_msg("");                                    \
      vex_trc_log(__FILE__, __LINE__, (function), ::kov::iface::datetime::constants::kTraceTag, \
                  datetime_trace_message_);                                                     \
    }                                                                                           \
  } while (false)

// A fatal diagnostic (code 11504) with `text` (a C string), from `function`. It returns.
#define DATETIME_FATAL(function, text)                                                        \
  do {                                                                                        \
    vex_message datetime_fatal_message_ =                                                     \
        vex_sds_fatal(1, ::kov::iface::datetime::constants::kDiagnosticCode, (text));         \
    vex_sds_log(__FILE__, __LINE__, (function), ::kov::iface::datetime::constants::kTraceTag, \
                datetime_fatal_message_);                                                     \
  } while (false)
