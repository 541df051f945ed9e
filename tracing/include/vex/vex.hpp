#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vex/vex.h"

namespace vex {

// One trace record or diagnostic as it was logged.
struct Record {
  enum class Kind { Trace, Fatal };
  Kind kind = Kind::Trace;
  std::string tag;
  std::string function;
  std::string file;
  int line = 0;
  int code = 0;  // diagnostics only
  std::string text;
};

// The highest trace level that is recorded; 0 records no traces. Diagnostics are always
// recorded. The setting VEX_TRACE_LEVEL gives the level at start-up (default 0).
VEX_API void SetTraceLevel(int level);
VEX_API int TraceLevel();

// Where records go: an empty path means stderr (the default, or the setting VEX_TRACE_FILE).
// Records are appended to the file. Throws std::runtime_error if the file cannot be opened.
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
  std::vector<Record> Traces() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The text form of one record: one line, without the line end. Control characters in any field
// are escaped, so one record is always one line whatever its text holds.
VEX_API std::string FormatRecord(const Record& record);

}  // namespace vex
