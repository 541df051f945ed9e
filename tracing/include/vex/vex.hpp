#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vex/vex.h"

namespace vex {

// One trace record or diagnostic as it was logged.
struct Record {
  // Fatal: what a module's contract calls a fatal diagnostic. Warning: something an administrator
  // should look at that the program survives (a refused peer, broken input). Info: what a reader
  // of the log wants to know but need not act on (a setting that was ignored). All three are
  // recorded whatever the trace level; traces only up to it.
  enum class Kind { Trace, Fatal, Warning, Info };
  Kind kind = Kind::Trace;
  // When the record was made (system clock; written out as UTC).
  std::chrono::system_clock::time_point time{};
  std::string tag;
  std::string function;
  std::string file;
  int line = 0;
  int code = 0;  // Fatal and Warning only
  std::string text;
};

// Records a diagnostic of `kind` (Fatal, Warning or Info; a Trace is recorded as an Info), like
// vex_sds_log does for a fatal one. `code` is kept for Fatal and Warning. Never throws: a record
// that cannot be made (memory exhausted) is dropped.
VEX_API void LogDiagnostic(Record::Kind kind, const char* file, int line, const char* function,
                           const char* tag, int code, const char* text) noexcept;

// The highest trace level that is recorded; 0 records no traces. Diagnostics are always
// recorded. The setting VEX_TRACE_LEVEL gives the level at start-up (default 0; a value that is
// not a whole number from 0 to 1000 counts as 0). It and VEX_TRACE_FILE are read once, at the
// first use of vex; a C++ call made afterwards overrides them. A negative level counts as 0.
VEX_API void SetTraceLevel(int level);
VEX_API int TraceLevel();

// Where records go: an empty path means stderr (the default, or the setting VEX_TRACE_FILE).
// Records are appended to the file. Throws std::runtime_error if the file cannot be opened, and
// then keeps the destination it had. A VEX_TRACE_FILE that cannot be opened leaves records on
// stderr, with one line there saying why.
VEX_API void SetOutputFile(const std::string& path);

// While a Capture lives, every record made in the process (on any thread) is kept in it instead
// of being written out. Captures nest: the innermost one gets the records.
class VEX_API Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  std::vector<Record> Fatals() const;
  std::vector<Record> Warnings() const;
  std::vector<Record> Infos() const;
  std::vector<Record> Traces() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The text form of one record: one line, without the line end. Control characters in any field
// are escaped, so one record is always one line whatever its text holds.
//
//   2024-03-07T09:05:00.123456Z TRACE DATETIME kov::iface::datetime::IDummy::Connect a.cpp:12
//   2024-03-07T09:05:00.123456Z FATAL DATETIME ns::DummyStub::Receive b.cpp:40 code=11504 Bad call
//   2024-03-07T09:05:00.123456Z WARN VORQ ns::Serve c.cpp:7 code=7001 connection refused: ...
//   2024-03-07T09:05:00.123456Z INFO VORQ ns::FromEnvironment d.cpp:9 ignoring VORQ_X="y": ...
//
// Fields are separated by one space: time, kind (TRACE, FATAL, WARN, INFO), tag, function,
// file:line, then for a fatal diagnostic or a warning "code=N", then the text (left out with its
// space when empty). The text is the rest of the line. Escapes: backslash as "\\", newline,
// carriage return and tab as "\n", "\r", "\t", other control characters (below 0x20, and 0x7f) as
// "\xHH". In the fields before the text a space is written as "\x20" and an empty field as "-", so
// that splitting at spaces finds the fields.
VEX_API std::string FormatRecord(const Record& record);

}  // namespace vex
